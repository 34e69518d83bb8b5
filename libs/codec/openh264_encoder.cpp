// The software encoder backend (OpenH264).
#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>

#include "codec/encoder_backend.h"

namespace ov::codec {

namespace {

std::string describe(int status) { return fmt::format("OpenH264 状态 {}", status); }

class OpenH264Encoder final : public EncoderBackend {
 public:
  OpenH264Encoder(ISVCEncoder* encoder, unsigned width, unsigned height, std::uint32_t kbps,
                  float fps)
      : encoder_(encoder), width_(width), height_(height), kbps_(kbps), fps_(fps) {}

  ~OpenH264Encoder() override {
    if (initialised_) encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }

  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

  [[nodiscard]] std::expected<std::vector<EncodedPacket>, CodecError> encode(
      ByteView i420, std::uint64_t timestamp_ms) override {
    auto fail = [](const std::string& detail) {
      return std::unexpected(CodecError::encode(fmt::format("编码失败: {}", detail)));
    };
    if (!initialised_ || relax_due()) {
      if (initialised_) qp_floor_ = lowered_floor(qp_floor_);
      if (auto ok = initialise(); !ok) return fail(ok.error());
    }
    auto unit = encode_once(i420);
    if (!unit) return fail(unit.error());
    // Rate control has no per-picture ceiling, and a screen of noise at the top tier makes
    // key frames larger than a link frame carries. Such a picture is encoded again by a fresh
    // encoder under a raised QP floor: its first picture is a key frame, so nothing refers to
    // the unit dropped here.
    while (unit->data.size() > kMaxAccessUnitBytes) {
      if (qp_floor_ >= kMaxQp) {
        force_keyframe();  // the next picture must not refer to the one dropped here
        return fail(fmt::format("访问单元 {} 字节，超出上限 {} 字节", unit->data.size(),
                                kMaxAccessUnitBytes));
      }
      qp_floor_ = raised_floor(qp_floor_, unit->data.size());
      if (auto ok = initialise(); !ok) return fail(ok.error());
      unit = encode_once(i420);
      if (!unit) return fail(unit.error());
    }
    note_unit(*unit);
    std::vector<EncodedPacket> packets;
    if (unit->data.empty()) return packets;
    packets.push_back(EncodedPacket{std::move(unit->data), timestamp_ms, unit->key});
    return packets;
  }

  void force_keyframe() override {
    key_requested_ = true;
    encoder_->ForceIntraFrame(true);
  }

  std::string_view name() const override { return "openh264"; }
  std::string_view real_name() const override { return "openh264"; }

 private:
  struct Unit {
    Bytes data;
    bool key = false;
  };

  // The QP floor is raised past what rate control picks for a key frame (it keeps those at
  // or under 36, as measured) by 6 per halving the unit needs, plus a margin, so that one
  // more try usually fits; it comes down a step of 6 (a unit about twice as large) at a key
  // frame that is due anyway, once the units since the last key frame stayed below a
  // quarter of the limit.
  static constexpr int kMaxQp = 51;
  static constexpr int kKeyQpCeiling = 36;
  static constexpr int kQpPerHalving = 6;
  static constexpr int kRaiseMargin = 2;
  static constexpr unsigned kIntraPeriod = 30;

  static int raised_floor(int floor, std::size_t unit_bytes) {
    const double halvings =
        std::log2(static_cast<double>(unit_bytes) / static_cast<double>(kMaxAccessUnitBytes));
    const int step = static_cast<int>(std::ceil(kQpPerHalving * halvings)) + kRaiseMargin;
    return std::min(kMaxQp, std::max(floor, kKeyQpCeiling) + std::max(step, 1));
  }

  static int lowered_floor(int floor) {
    const int lowered = floor - kQpPerHalving;
    return lowered <= kKeyQpCeiling - kQpPerHalving ? 0 : lowered;
  }

  /// Whether the raised floor comes down before this picture: a key frame is due (asked for,
  /// or the periodic one) and every unit since the last key frame stayed small.
  bool relax_due() const {
    if (qp_floor_ == 0) return false;
    const bool key_due = key_requested_ || pictures_since_key_ + 1 >= kIntraPeriod;
    return key_due && largest_since_key_ < kMaxAccessUnitBytes / 4;
  }

  void note_unit(const Unit& unit) {
    if (unit.key) {
      key_requested_ = false;
      pictures_since_key_ = 0;
      largest_since_key_ = unit.data.size();
    } else {
      ++pictures_since_key_;
      largest_since_key_ = std::max(largest_since_key_, unit.data.size());
    }
  }

  [[nodiscard]] std::expected<Unit, std::string> encode_once(ByteView i420) {
    const int w = static_cast<int>(width_);
    const int h = static_cast<int>(height_);
    auto* data = const_cast<unsigned char*>(i420.data());  // the library does not write it
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iStride[0] = w;
    picture.iStride[1] = w / 2;
    picture.iStride[2] = w / 2;
    picture.pData[0] = data;
    picture.pData[1] = data + static_cast<std::size_t>(w) * h;
    picture.pData[2] = picture.pData[1] + static_cast<std::size_t>(w / 2) * (h / 2);
    picture.iPicWidth = w;
    picture.iPicHeight = h;
    picture.uiTimeStamp = 0;
    SFrameBSInfo info{};
    if (const int rc = encoder_->EncodeFrame(&picture, &info); rc != cmResultSuccess)
      return std::unexpected(describe(rc));
    Unit out;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      const SLayerBSInfo& bs = info.sLayerInfo[layer];
      std::size_t size = 0;
      for (int nal = 0; nal < bs.iNalCount; ++nal)
        size += static_cast<std::size_t>(bs.pNalLengthInByte[nal]);
      out.data.insert(out.data.end(), bs.pBsBuf, bs.pBsBuf + size);
    }
    out.key = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    return out;
  }

  /// Sets the encoder up (again) under the QP floor in force; a fresh encoder starts with a
  /// key frame.
  [[nodiscard]] std::expected<void, std::string> initialise() {
    if (initialised_) {
      encoder_->Uninitialize();
      initialised_ = false;
    }
    const unsigned longer = std::max(width_, height_);
    const unsigned shorter = std::min(width_, height_);
    if (longer > 3840 || shorter > 2160) {
      return std::unexpected(fmt::format("分辨率 {}x{} 超出 3840x2160", width_, height_));
    }
    SEncParamExt param{};
    if (const int rc = encoder_->GetDefaultParams(&param); rc != cmResultSuccess) {
      return std::unexpected(describe(rc));
    }
    const int bps = static_cast<int>(kbps_) * 1000;
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = static_cast<int>(width_);
    param.iPicHeight = static_cast<int>(height_);
    param.iTargetBitrate = bps;
    param.iRCMode = RC_BITRATE_MODE;
    param.fMaxFrameRate = fps_;
    param.iTemporalLayerNum = 1;
    param.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(width_);
    layer.iVideoHeight = static_cast<int>(height_);
    layer.fFrameRate = fps_;
    layer.iSpatialBitrate = bps;
    layer.iMaxSpatialBitrate = bps;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    param.iComplexityMode = MEDIUM_COMPLEXITY;
    param.uiIntraPeriod = kIntraPeriod;
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    // No rate-control skips: a skipped picture makes the stream ask for a key frame, whose
    // size makes rate control skip again, so a busy screen would send only key frames and a
    // screen that then stands still would never show its last change.
    param.bEnableFrameSkip = false;
    param.iMaxQp = 51;
    param.iMinQp = qp_floor_;
    param.bEnableLongTermReference = false;
    param.iLtrMarkPeriod = 30;
    param.iMultipleThreadIdc = 0;
    param.iLoopFilterDisableIdc = 0;
    param.bEnableDenoise = false;
    param.bEnableBackgroundDetection = true;
    param.bEnableAdaptiveQuant = true;
    param.bEnableSceneChangeDetect = true;
    // Quiet before set-up too: the library writes its own notes to stderr otherwise.
    int trace = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    if (const int rc = encoder_->InitializeExt(&param); rc != cmResultSuccess)
      return std::unexpected(describe(rc));
    initialised_ = true;
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    return {};
  }

  ISVCEncoder* encoder_;
  unsigned width_;
  unsigned height_;
  std::uint32_t kbps_;
  float fps_;
  bool initialised_ = false;
  int qp_floor_ = 0;
  bool key_requested_ = false;
  unsigned pictures_since_key_ = 0;
  std::size_t largest_since_key_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<EncoderBackend>, CodecError> make_openh264_encoder(unsigned width,
                                                                                 unsigned height,
                                                                                 std::uint32_t kbps,
                                                                                 float fps) {
  ISVCEncoder* encoder = nullptr;
  if (const int rc = WelsCreateSVCEncoder(&encoder); rc != 0 || encoder == nullptr) {
    return std::unexpected(CodecError::encode(fmt::format("创建编码器失败: {}", describe(rc))));
  }
  return std::make_unique<OpenH264Encoder>(encoder, width, height, kbps, fps);
}

}  // namespace ov::codec
