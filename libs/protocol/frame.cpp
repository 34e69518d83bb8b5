/*
 * Converts between frames and their wire bytes: an 8-byte little-endian header followed by the
 * payload. parse_header checks the header fields in wire order and stops at the first bad one,
 * with the payload limit supplied by the caller. Frame::decode runs that check on the buffer's
 * first 8 bytes and then requires the buffer to end exactly where the declared length says. encode
 * writes the header through write_header and then appends the payload.
 */
#include "protocol/frame.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace ov::protocol {
namespace {

// Little-endian: byte 0 is the low byte, e.g. bytes 0x56 0x4F load as 0x4F56.
std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened to u32 before shifting, so the shift by 24 never acts on a promoted signed
// int whose top bit could be set.
std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// Only the first failing check is reported: a header with both a bad magic and a bad version gives
// bad_magic. A declared 5 MiB against a 4 MiB limit fails here, before any payload is looked at.
std::expected<FrameHeader, FrameError> parse_header(
    std::span<const std::uint8_t, kFrameHeaderLen> header, std::size_t max_payload) {
  const std::uint16_t magic = load_u16(header.data());
  if (magic != kFrameMagic) return std::unexpected(FrameError::bad_magic(magic));
  if (header[2] != kFrameVersion) return std::unexpected(FrameError::unsupported_ver(header[2]));
  const auto type = frame_type_from(header[3]);
  if (!type) return std::unexpected(FrameError::unknown_type(header[3]));
  const std::uint32_t len = load_u32(header.data() + 4);
  if (len > max_payload) return std::unexpected(FrameError::payload_too_large(len, max_payload));
  return FrameHeader{*type, len};
}

// Only an exact fit succeeds: for a header declaring length 10, an 18-byte buffer decodes, while
// 17 or 19 bytes give LengthMismatch(18, 17 or 19).
std::expected<Frame, FrameError> Frame::decode(ByteView buffer) {
  if (buffer.size() < kFrameHeaderLen) return std::unexpected(FrameError::truncated("header"));
  auto header = parse_header(buffer.first<kFrameHeaderLen>());
  if (!header) return std::unexpected(header.error());
  const std::size_t declared = kFrameHeaderLen + header->payload_len;
  if (buffer.size() != declared) {
    return std::unexpected(FrameError::length_mismatch(declared, buffer.size()));
  }
  // The payload is copied into a new Bytes, so the Frame does not refer to `buffer` once this
  // returns.
  return Frame{header->type, Bytes(buffer.begin() + kFrameHeaderLen, buffer.end())};
}

// The mirror of parse_header: magic low byte first, then version, type, and the length from its
// lowest byte up.
void write_header(std::span<std::uint8_t, kFrameHeaderLen> out, FrameType type,
                  std::uint32_t payload_len) {
  out[0] = static_cast<std::uint8_t>(kFrameMagic & 0xFF);
  out[1] = static_cast<std::uint8_t>(kFrameMagic >> 8);
  out[2] = kFrameVersion;
  out[3] = static_cast<std::uint8_t>(type);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(payload_len >> (8 * i));
}

Bytes Frame::encode() const {
  // A silently narrowed length would frame the rest of the stream wrongly.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    // Only the u32 range is enforced; the reader's limit is not, so an encoded frame can still be
    // refused by a decoder.
    throw std::length_error("frame payload longer than its u32 length field");
  }
  Bytes out(kFrameHeaderLen + payload.size());
  write_header(std::span<std::uint8_t, kFrameHeaderLen>(out.data(), kFrameHeaderLen), frame_type,
               static_cast<std::uint32_t>(payload.size()));
  // Skipped for an empty payload, where payload.data() may be null and memcpy must not receive it
  // even with size 0.
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderLen, payload.data(), payload.size());
  return out;
}

}  // namespace ov::protocol
