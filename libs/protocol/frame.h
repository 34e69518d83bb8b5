#pragma once
// One protocol unit: an 8-byte header (magic "VO", version 1, type, u32 length)
// followed by the payload.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "base/bytes.h"
#include "protocol/frame_error.h"
#include "protocol/frame_type.h"

namespace ov::protocol {

inline constexpr std::uint16_t kFrameMagic = 0x4F56;
inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::size_t kFrameHeaderLen = 8;
/// The largest payload a reader accepts (4 MiB). Writers do not check it.
inline constexpr std::size_t kMaxPayload = 0x400000;

/// The checked fields of a frame header.
struct FrameHeader {
  FrameType type;
  std::uint32_t payload_len;
};

/// Checks an 8-byte header in the wire order: magic, version, type, then length.
[[nodiscard]] std::expected<FrameHeader, FrameError> parse_header(
    std::span<const std::uint8_t, kFrameHeaderLen> header);

struct Frame {
  FrameType frame_type;
  Bytes payload;

  /// Decodes a buffer that holds exactly one whole frame.
  /// Errors: Truncated("header") below 8 bytes, the header errors of parse_header,
  /// LengthMismatch(8 + declared, actual) when the buffer is longer or shorter.
  [[nodiscard]] static std::expected<Frame, FrameError> decode(ByteView buffer);

  /// Header and payload in one contiguous buffer: the form written to a stream or
  /// sent as one datagram.
  Bytes encode() const;

  friend bool operator==(const Frame&, const Frame&) = default;
};

/// The frame carrying `payload`: its struct's type and encoded bytes.
template <class Payload>
Frame make_frame(const Payload& payload) {
  return Frame{Payload::kType, payload.encode()};
}

/// Writes the 8 header bytes for a payload of `payload_len` bytes into `out`.
void write_header(std::span<std::uint8_t, kFrameHeaderLen> out, FrameType type,
                  std::uint32_t payload_len);

}  // namespace ov::protocol
