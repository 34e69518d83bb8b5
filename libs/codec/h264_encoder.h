#pragma once
// H.264 encoder for one video stream: BGRA pictures in, Annex-B access units out. The system
// encoder is preferred when it passes a smoke test; the software encoder is the fallback.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "codec/codec_error.h"

namespace ov::codec {

/// The largest access unit an encoder hands out: each one travels sealed in a single link
/// frame of at most 4 MiB, with room left for the sealing and the message around it.
inline constexpr std::size_t kMaxAccessUnitBytes = 4 * 1024 * 1024 - 64 * 1024;

/// One access unit in Annex-B form.
struct EncodedPacket {
  Bytes data;
  std::uint64_t timestamp_ms = 0;
  bool key = false;  ///< an IDR or I picture: a decoder can start here
};

class EncoderBackend;

/// Owned by one encoder thread; make a new one when the picture size changes.
class H264Encoder {
 public:
  /// Rounds width and height down to even numbers and picks the backend: the software
  /// encoder when OV_ENCODER is "soft" (any case), else the system encoder if it can be made
  /// and passes its smoke test, else the software encoder (logging why).
  /// Errors: Encode("创建编码器失败: {}") when the software encoder cannot be created.
  [[nodiscard]] static std::expected<H264Encoder, CodecError> create(unsigned width,
                                                                     unsigned height,
                                                                     std::uint32_t kbps, float fps);

  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();

  /// Encodes one BGRA picture of exactly width() × height(), rows `stride` bytes apart (0:
  /// width() × 4; pass the source row length to crop a wider, e.g. odd-width, picture).
  /// Returns zero or more packets; errors are Encode(<step>: <detail>) and leave the
  /// encoder usable. A buffer too short for the picture is refused with Encode("编码失败: …").
  [[nodiscard]] std::expected<std::vector<EncodedPacket>, CodecError> encode(
      ByteView bgra, std::uint64_t timestamp_ms, std::size_t stride = 0);
  /// Asks that the next picture be a key frame.
  void force_keyframe();
  /// "mf" for the system encoder, "openh264" for the software encoder.
  std::string_view backend_name() const;
  /// What really runs behind backend_name() on this system: "x264" for "mf", "openh264".
  std::string_view backend_real_name() const;
  unsigned width() const { return width_; }
  unsigned height() const { return height_; }

 private:
  H264Encoder(std::unique_ptr<EncoderBackend> backend, unsigned width, unsigned height);

  std::unique_ptr<EncoderBackend> backend_;
  unsigned width_;
  unsigned height_;
  Bytes i420_;  // the picture converted for the backend, reused
};

}  // namespace ov::codec
