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
/// The largest payload a reader accepts and a writer sends (4 MiB).
inline constexpr std::size_t kMaxPayload = 0x400000;
/// The largest payload a frame may have before its connection's handshake has succeeded: a
/// LoginReq whose two strings are as long as their u16 length allows, the largest first or
/// handshake frame of any role (a DirectHelloV2 is at most 40 + 65535 bytes, a Register
/// 75 + 65535). Readers of an unauthenticated connection accept nothing larger, so a peer
/// that has proved nothing cannot make a reader expect 4 MiB.
inline constexpr std::size_t kMaxHandshakePayload = 2 * (2 + 0xFFFF);

/// The checked fields of a frame header.
struct FrameHeader {
  FrameType type;
  std::uint32_t payload_len;
};

/// Checks an 8-byte header in the wire order: magic, version, type, then a length of at most
/// `max_payload` (PayloadTooLarge(length, max_payload) above it).
[[nodiscard]] std::expected<FrameHeader, FrameError> parse_header(
    std::span<const std::uint8_t, kFrameHeaderLen> header, std::size_t max_payload = kMaxPayload);

struct Frame {
  FrameType frame_type;
  Bytes payload;

  /// Decodes a buffer that holds exactly one whole frame.
  /// Errors: Truncated("header") below 8 bytes, the header errors of parse_header,
  /// LengthMismatch(8 + declared, actual) when the buffer is longer or shorter.
  [[nodiscard]] static std::expected<Frame, FrameError> decode(ByteView buffer);

  /// Header and payload in one contiguous buffer: the form written to a stream or
  /// sent as one datagram. Writers refuse payloads above kMaxPayload before they encode; a
  /// payload whose length does not fit the u32 length field is a bug (std::length_error).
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
