// The system encoder backend: x264 fed the planar picture, run like a hardware encoder
// transform (it is smoke-tested, asked for key frames by flag, and its parameter sets are kept
// apart from the pictures and put in front of key pictures by us).
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include "codec/annex_b.h"
#include "codec/encoder_backend.h"
#include "log/log.h"

extern "C" {
#include <x264.h>
}

namespace ov::codec {

namespace {

/// Processors this thread may run on (at least 1).
unsigned processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

class X264Encoder final : public EncoderBackend {
 public:
  X264Encoder(x264_t* encoder, unsigned width, unsigned height)
      : encoder_(encoder), width_(width), height_(height) {}
  ~X264Encoder() override { x264_encoder_close(encoder_); }
  X264Encoder(const X264Encoder&) = delete;
  X264Encoder& operator=(const X264Encoder&) = delete;

  // Reads the parameter sets (SPS and PPS only) the encoder would write; on any failure
  // the old header stays.
  void refresh_sequence_header() {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_, &nals, &count) < 0) return;
    Bytes header;
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
      header.insert(header.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
    header = to_annex_b(header);
    if (!header.empty()) sequence_header_ = std::move(header);
  }

  std::size_t sequence_header_size() const { return sequence_header_.size(); }

  [[nodiscard]] std::expected<std::vector<EncodedPacket>, CodecError> encode(
      ByteView i420, std::uint64_t timestamp_ms) override {
    // The planar picture goes in as it is: x264 interleaves the chroma into its own NV12
    // frame while it copies the picture in, which it does for any input.
    const std::size_t y_size = std::size_t{width_} * height_;
    const std::size_t c_size = std::size_t{width_ / 2} * (height_ / 2);
    auto* y = const_cast<std::uint8_t*>(i420.data());  // the library only reads it
    const bool asked_key = force_key_;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.i_stride[0] = static_cast<int>(width_);
    in.img.i_stride[1] = static_cast<int>(width_ / 2);
    in.img.i_stride[2] = static_cast<int>(width_ / 2);
    in.img.plane[0] = y;
    in.img.plane[1] = y + y_size;
    in.img.plane[2] = y + y_size + c_size;
    // Rate control runs on the fixed frame rate, so the library only needs an increasing
    // count here; the caller's time stamp goes on the packet unchanged.
    in.i_pts = next_pts_++;
    in.i_type = asked_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0)
      return std::unexpected(CodecError::encode(fmt::format("ProcessInput: x264 返回 {}", size)));

    std::vector<EncodedPacket> packets;
    if (size > 0 && count > 0) {
      // With b_annexb the units of one call sit back to back in one buffer.
      const ByteView units(nals[0].p_payload, static_cast<std::size_t>(size));
      const bool idr = contains_nal(units, 5);
      const bool needs_header = idr || asked_key || frames_encoded_ == 0;
      Bytes data;
      if (needs_header && !contains_nal(units, 7) && !sequence_header_.empty()) {
        // x264 writes start codes itself (b_annexb): the header and the units in one copy.
        data.reserve(sequence_header_.size() + units.size());
        data.assign(sequence_header_.begin(), sequence_header_.end());
        data.insert(data.end(), units.begin(), units.end());
      } else {
        data = to_annex_b(units);
      }
      const bool key = idr || out.b_keyframe != 0;
      packets.push_back(EncodedPacket{std::move(data), timestamp_ms, key});
    }
    if (std::any_of(packets.begin(), packets.end(), [](const EncodedPacket& p) { return p.key; })) {
      force_key_ = false;
    }
    ++frames_encoded_;
    return packets;
  }

  void force_keyframe() override { force_key_ = true; }

  std::string_view name() const override { return "mf"; }
  std::string_view real_name() const override { return "x264"; }

 private:
  x264_t* encoder_;
  Bytes sequence_header_;
  unsigned width_;
  unsigned height_;
  std::uint64_t frames_encoded_ = 0;
  std::int64_t next_pts_ = 0;
  bool force_key_ = true;
};

}  // namespace

std::expected<std::unique_ptr<EncoderBackend>, CodecError> make_system_encoder(unsigned width,
                                                                               unsigned height,
                                                                               std::uint32_t kbps,
                                                                               float fps) {
  if (width < 16 || height < 16) return std::unexpected(CodecError::encode("分辨率过小，无法硬编"));
  width &= ~1u;
  height &= ~1u;
  const int rate = static_cast<int>(std::clamp(fps, 1.0f, 60.0f));
  const int bitrate = static_cast<int>(std::min<std::uint32_t>(kbps, INT32_MAX / 1000));

  x264_param_t param;
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
    return std::unexpected(CodecError::encode("创建 H264 MFT 失败: x264 预设不可用"));
  }
  param.i_csp = X264_CSP_I420;
  param.i_width = static_cast<int>(width);
  param.i_height = static_cast<int>(height);
  param.i_fps_num = static_cast<std::uint32_t>(rate);
  param.i_fps_den = 1;
  param.b_vfr_input = 0;
  param.i_bframe = 0;
  // Zero latency encodes each picture in slices on threads of its own, one per processor by
  // default. Beyond four, waking and joining them costs more processor time per picture
  // (some 15 % at 1080p with eight) than the few milliseconds of encoding time they save.
  param.i_threads = static_cast<int>(std::min(processors_available(), 4u));
  // A receiver that falls behind drops pictures until the next key frame: one key frame a
  // second at the stream's rate bounds that freeze, as the software encoder's intra period
  // of 30 pictures does (x264's own default is 250).
  param.i_keyint_max = rate;
  param.rc.i_lookahead = 0;
  param.i_sync_lookahead = 0;
  param.b_repeat_headers = 0;
  param.b_annexb = 1;
  param.i_log_level = X264_LOG_NONE;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = bitrate;
  // A capped buffer of one second keeps each picture's size bounded for a live link, and
  // never above what one link frame carries: no picture may outgrow the buffer.
  constexpr int kMaxBufferKbit = static_cast<int>(kMaxAccessUnitBytes * 8 / 1000);
  param.rc.i_vbv_max_bitrate = bitrate;
  param.rc.i_vbv_buffer_size = std::min(bitrate, kMaxBufferKbit);
  if (x264_param_apply_profile(&param, "baseline") < 0) {
    return std::unexpected(CodecError::encode("创建 H264 MFT 失败: baseline 不可用"));
  }
  x264_t* handle = x264_encoder_open(&param);
  if (handle == nullptr)
    return std::unexpected(CodecError::encode("创建 H264 MFT 失败: x264_encoder_open"));
  auto encoder = std::make_unique<X264Encoder>(handle, width, height);
  encoder->refresh_sequence_header();
  log::get("ov_codec::mf")
      ->info("H264(MF) 编码器就绪: {}x{}@{}kbps max_fps={} seq_hdr={}B codec_api={}{}", width,
             height, kbps, rate, encoder->sequence_header_size(), true, kSystemEncoderNote);
  return encoder;
}

}  // namespace ov::codec
