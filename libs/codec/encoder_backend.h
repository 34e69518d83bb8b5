#pragma once
// Internal: the two encoder backends behind H264Encoder. Each lives in its own source file
// because the x264 and OpenH264 headers cannot share a translation unit.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "codec/h264_encoder.h"

namespace ov::codec {

class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  /// `i420` is the converted picture of the encoder's size.
  [[nodiscard]] virtual std::expected<std::vector<EncodedPacket>, CodecError> encode(
      ByteView i420, std::uint64_t timestamp_ms) = 0;
  virtual void force_keyframe() = 0;
  /// The label the logs and the stream report: "mf" or "openh264".
  virtual std::string_view name() const = 0;
  /// What really runs behind the label: "x264" behind "mf", "openh264" itself.
  virtual std::string_view real_name() const = 0;
};

/// What log lines naming the system encoder ("MF") end with: what really runs behind it.
inline constexpr std::string_view kSystemEncoderNote = " (MF = x264)";

/// The software encoder, initialised lazily at its first encode.
/// Errors: Encode("创建编码器失败: {}").
[[nodiscard]] std::expected<std::unique_ptr<EncoderBackend>, CodecError> make_openh264_encoder(
    unsigned width, unsigned height, std::uint32_t kbps, float fps);

/// The system encoder (even width/height of at least 16); logs its ready line.
/// Errors: Encode("分辨率过小，无法硬编"), Encode("创建 H264 MFT 失败: {}").
[[nodiscard]] std::expected<std::unique_ptr<EncoderBackend>, CodecError> make_system_encoder(
    unsigned width, unsigned height, std::uint32_t kbps, float fps);

/// Encodes black pictures until one yields a key packet carrying an SPS (at most 8 tries).
/// Returns true on success, false when none did; an encode error ends the test with it.
[[nodiscard]] std::expected<bool, CodecError> smoke_test(EncoderBackend& encoder, unsigned width,
                                                         unsigned height);

}  // namespace ov::codec
