#include "codec/warm_up_stream.h"

#include <bit>
#include <cstdint>

namespace ov::codec {
namespace {

constexpr std::uint32_t kSpsId = 31;
constexpr std::uint32_t kPpsId = 255;
constexpr unsigned kMacroblock = 16;

// Writes RBSP bits most significant first and wraps them into NAL units.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1u);
  }
  void flag(bool on) { bit(on ? 1u : 0u); }
  /// Unsigned Exp-Golomb.
  void ue(std::uint32_t value) {
    const std::uint32_t coded = value + 1;
    const int length = std::bit_width(coded);
    bits(0, length - 1);
    bits(coded, length);
  }
  /// Signed Exp-Golomb.
  void se(std::int32_t value) {
    ue(value <= 0 ? static_cast<std::uint32_t>(-2 * value)
                  : static_cast<std::uint32_t>(2 * value - 1));
  }

  /// Ends the RBSP (stop bit, zero padding) and appends it to `out` as a NAL unit with
  /// start code, header byte and emulation prevention; the writer starts empty again.
  void close_nal(std::uint8_t header, Bytes& out) {
    bit(1);
    while (count_ % 8 != 0) bit(0);
    out.insert(out.end(), {0, 0, 0, 1, header});
    int zeros = 0;
    for (const std::uint8_t byte : rbsp_) {
      if (zeros == 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    rbsp_.clear();
    count_ = 0;
  }

 private:
  void bit(std::uint32_t b) {
    if (count_ % 8 == 0) rbsp_.push_back(0);
    if (b != 0) rbsp_.back() |= static_cast<std::uint8_t>(0x80u >> (count_ % 8));
    ++count_;
  }

  Bytes rbsp_;
  std::size_t count_ = 0;
};

}  // namespace

Bytes warm_up_stream(unsigned width, unsigned height) {
  const unsigned mbs_wide = (width + kMacroblock - 1) / kMacroblock;
  const unsigned mbs_high = (height + kMacroblock - 1) / kMacroblock;
  Bytes out;
  BitWriter w;

  // Sequence parameter set: constrained baseline, level 4.0, one reference picture,
  // picture order from the frame number, the size cropped from whole macroblocks.
  w.bits(66, 8);          // profile_idc: baseline
  w.bits(0b11000000, 8);  // constraint_set0 and set1 (constrained baseline), reserved bits
  w.bits(40, 8);          // level_idc
  w.ue(kSpsId);
  w.ue(0);        // log2_max_frame_num_minus4
  w.ue(2);        // pic_order_cnt_type
  w.ue(1);        // max_num_ref_frames
  w.flag(false);  // gaps_in_frame_num_value_allowed_flag
  w.ue(mbs_wide - 1);
  w.ue(mbs_high - 1);
  w.flag(true);                                                      // frame_mbs_only_flag
  w.flag(true);                                                      // direct_8x8_inference_flag
  const unsigned crop_right = (mbs_wide * kMacroblock - width) / 2;  // in chroma samples
  const unsigned crop_bottom = (mbs_high * kMacroblock - height) / 2;
  w.flag(crop_right != 0 || crop_bottom != 0);
  if (crop_right != 0 || crop_bottom != 0) {
    w.ue(0);
    w.ue(crop_right);
    w.ue(0);
    w.ue(crop_bottom);
  }
  w.flag(false);  // vui_parameters_present_flag
  w.close_nal(0x67, out);

  // Picture parameter set: CAVLC, one slice group, QP 26, deblocking controllable.
  w.ue(kPpsId);
  w.ue(kSpsId);
  w.flag(false);  // entropy_coding_mode_flag
  w.flag(false);  // bottom_field_pic_order_in_frame_present_flag
  w.ue(0);        // num_slice_groups_minus1
  w.ue(0);        // num_ref_idx_l0_default_active_minus1
  w.ue(0);        // num_ref_idx_l1_default_active_minus1
  w.flag(false);  // weighted_pred_flag
  w.bits(0, 2);   // weighted_bipred_idc
  w.se(0);        // pic_init_qp_minus26
  w.se(0);        // pic_init_qs_minus26
  w.se(0);        // chroma_qp_index_offset
  w.flag(true);   // deblocking_filter_control_present_flag
  w.flag(false);  // constrained_intra_pred_flag
  w.flag(false);  // redundant_pic_cnt_present_flag
  w.close_nal(0x68, out);

  // One IDR slice of the whole picture, deblocking off.
  w.ue(0);  // first_mb_in_slice
  w.ue(7);  // slice_type: I, as every slice of the picture
  w.ue(kPpsId);
  w.bits(0, 4);   // frame_num
  w.ue(0);        // idr_pic_id
  w.flag(false);  // no_output_of_prior_pics_flag
  w.flag(false);  // long_term_reference_flag
  w.se(0);        // slice_qp_delta
  w.ue(1);        // disable_deblocking_filter_idc
  // Every macroblock is Intra 16×16 with DC prediction and nothing coded: with no
  // neighbours DC predicts 128, and from grey neighbours grey again.
  for (unsigned mb = 0; mb < mbs_wide * mbs_high; ++mb) {
    w.ue(3);       // mb_type I_16x16_2_0_0: DC prediction, no coded luma or chroma blocks
    w.ue(0);       // intra_chroma_pred_mode: DC
    w.se(0);       // mb_qp_delta
    w.bits(1, 1);  // coeff_token of the luma DC block: no coefficients
  }
  w.close_nal(0x65, out);
  return out;
}

}  // namespace ov::codec
