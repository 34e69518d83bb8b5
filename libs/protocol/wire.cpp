/*
 * Implements the little-endian wire primitives. Writer appends integers, u16-length-prefixed
 * strings, optional fields as a flag byte plus value, and raw bytes to its buffer. Reader walks a
 * byte view with a cursor and returns each value or a FrameError. Truncation reports "u8" for a
 * missing single byte and "raw" for every wider read, a split that payload decoders' error results
 * expose. Decoders read fields in order and call finish last to reject trailing bytes.
 */
#include "protocol/wire.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace ov::protocol {

void Writer::u16(std::uint16_t v) {
  // Low byte first, so the value is little-endian.
  out_.push_back(static_cast<std::uint8_t>(v));
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Writer::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::str(std::string_view text) {
  // Text longer than a u16 can count is cut. For example, with 65534 ASCII bytes plus a 3-byte
  // character, len starts at 65535. That byte is a continuation byte (10xxxxxx), so len drops to
  // 65534, where the character begins. Text that is not cut is never backed up.
  std::size_t len = std::min<std::size_t>(text.size(), 0xFFFF);
  // Never cut inside a multi-byte character: back up over continuation bytes.
  if (len < text.size()) {
    while (len > 0 && (static_cast<std::uint8_t>(text[len]) & 0xC0) == 0x80) --len;
  }
  // The prefix holds the cut length, so the bytes written always match it.
  u16(static_cast<std::uint16_t>(len));
  out_.insert(out_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(len));
}

void Writer::opt_str(const std::optional<std::string>& text) {
  if (!text) {
    u8(0);
    return;
  }
  u8(1);
  str(*text);
}

void Writer::opt_u16(std::optional<std::uint16_t> v) {
  if (!v) {
    u8(0);
    return;
  }
  u8(1);
  u16(*v);
}

void Writer::opt_bytes32(const std::optional<Bytes32>& v) {
  if (!v) {
    u8(0);
    return;
  }
  u8(1);
  raw(*v);
}

// A missing single byte is labelled u8; every wider read below uses raw.
Decoded<std::uint8_t> Reader::u8() {
  if (remaining() < 1) return std::unexpected(FrameError::truncated("u8"));
  return bytes_[pos_++];
}

Decoded<std::uint16_t> Reader::u16() {
  if (remaining() < 2) return std::unexpected(FrameError::truncated("raw"));
  const auto v = static_cast<std::uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

Decoded<std::uint32_t> Reader::u32() {
  if (remaining() < 4) return std::unexpected(FrameError::truncated("raw"));
  std::uint32_t v = 0;
  // Builds the value from the highest-addressed byte down, so the first byte ends up lowest:
  // little-endian.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 4;
  return v;
}

Decoded<std::uint64_t> Reader::u64() {
  if (remaining() < 8) return std::unexpected(FrameError::truncated("raw"));
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 8;
  return v;
}

// Reinterprets the u16 bits as two's complement.
Decoded<std::int16_t> Reader::i16() {
  auto v = u16();
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int16_t>(*v);
}

Decoded<Bytes32> Reader::bytes32() {
  if (remaining() < 32) return std::unexpected(FrameError::truncated("raw"));
  Bytes32 out;
  std::memcpy(out.data(), bytes_.data() + pos_, 32);
  pos_ += 32;
  return out;
}

Decoded<ByteView> Reader::raw(std::size_t n) {
  if (remaining() < n) return std::unexpected(FrameError::truncated("raw"));
  auto view = bytes_.subspan(pos_, n);
  pos_ += n;
  return view;
}

// Takes everything left and moves the cursor to the end.
ByteView Reader::rest() {
  auto view = bytes_.subspan(pos_);
  pos_ = bytes_.size();
  return view;
}

Decoded<std::string> Reader::str() {
  auto len = u16();
  if (!len) return std::unexpected(len.error());
  // The length is checked against what remains before the UTF-8 check, so a short body reports raw
  // even if its bytes are invalid. The cursor moves past the body only after both checks pass.
  if (remaining() < *len) return std::unexpected(FrameError::truncated("raw"));
  auto body = bytes_.subspan(pos_, *len);
  if (!is_valid_utf8(body)) return std::unexpected(FrameError::bad_payload("utf8"));
  pos_ += *len;
  return std::string(body.begin(), body.end());
}

Decoded<std::optional<std::string>> Reader::opt_str() {
  auto flag = u8();
  if (!flag) return std::unexpected(flag.error());
  // Only flag 0 means absent; any other value reads a string, unlike opt_bytes32.
  if (*flag == 0) return std::optional<std::string>{};
  auto text = str();
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Decoded<std::optional<std::uint16_t>> Reader::opt_u16() {
  auto flag = u8();
  if (!flag) return std::unexpected(flag.error());
  if (*flag == 0) return std::optional<std::uint16_t>{};
  auto v = u16();
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint16_t>(*v);
}

Decoded<std::optional<Bytes32>> Reader::opt_bytes32() {
  auto flag = u8();
  if (!flag) return std::unexpected(flag.error());
  // Only flag 1 reads a key; 0, 2 or any other value yields absent without consuming key bytes.
  if (*flag != 1) return std::optional<Bytes32>{};
  auto v = bytes32();
  if (!v) return std::unexpected(v.error());
  return std::optional<Bytes32>(*v);
}

// Called after the last field. The text names the payload, so a trailing-byte error shows which
// decoder it came from.
Decoded<void> Reader::finish(const char* trailing_text) const {
  if (!at_end()) return std::unexpected(FrameError::bad_payload(trailing_text));
  return {};
}

}  // namespace ov::protocol
