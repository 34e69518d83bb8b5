#pragma once
// H.264 decoder for received video: Annex-B access units in, RGBA pictures out.

#include <expected>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "codec/codec_error.h"

namespace ov::codec {

/// One decoded picture, packed RGBA (A = 255), rows of width × 4 bytes.
struct DecodedFrame {
  Bytes rgba;
  unsigned width = 0;
  unsigned height = 0;
};

/// One decoder per received stream; not shared between threads. Decodes single-threaded.
class H264Decoder {
 public:
  /// Creates and configures the library decoder.
  /// Errors: Decode("创建解码器失败: {}").
  [[nodiscard]] static std::expected<H264Decoder, CodecError> create();

  H264Decoder(H264Decoder&&) noexcept;
  H264Decoder& operator=(H264Decoder&&) noexcept;
  ~H264Decoder();

  /// Decodes one access unit; returns zero or one picture (none while the decoder waits
  /// for more data, e.g. after parameter sets alone). Errors: Decode("解码失败: {}"); the
  /// decoder stays usable afterwards.
  [[nodiscard]] std::expected<std::vector<DecodedFrame>, CodecError> decode(ByteView access_unit);

 private:
  struct Impl;
  explicit H264Decoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::codec
