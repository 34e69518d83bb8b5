#pragma once
// The wire primitives every payload and session message is built from:
// little-endian integers, fixed 32-byte fields, u16-length strings and flagged options.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protocol/frame_error.h"

namespace ov::protocol {

template <class T>
using Decoded = std::expected<T, FrameError>;

/// Appends fields to a growable buffer. Writing never fails.
class Writer {
 public:
  Writer() { out_.reserve(64); }
  explicit Writer(std::size_t capacity) { out_.reserve(capacity); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  /// u16 byte length, then the bytes. Text longer than 65535 bytes is cut at the last
  /// character boundary within 65535 bytes, so the length always matches what follows
  /// and the peer still reads valid UTF-8.
  void str(std::string_view text);
  /// Flag 1 then the string, or flag 0 alone.
  void opt_str(const std::optional<std::string>& text);
  /// Flag 1 then the u16, or flag 0 alone.
  void opt_u16(std::optional<std::uint16_t> v);
  /// Flag 1 then the 32 bytes, or flag 0 alone.
  void opt_bytes32(const std::optional<Bytes32>& v);

  const Bytes& bytes() const& { return out_; }
  Bytes take() && { return std::move(out_); }

 private:
  Bytes out_;
};

/// A cursor over payload bytes. Each read checks that the field fits:
/// one-byte fields fail with Truncated("u8"), wider ones with Truncated("raw").
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::size_t position() const { return pos_; }

  [[nodiscard]] Decoded<std::uint8_t> u8();
  [[nodiscard]] Decoded<std::uint16_t> u16();
  [[nodiscard]] Decoded<std::uint32_t> u32();
  [[nodiscard]] Decoded<std::uint64_t> u64();
  [[nodiscard]] Decoded<std::int16_t> i16();
  [[nodiscard]] Decoded<Bytes32> bytes32();
  /// The next `n` bytes as a view into the input.
  [[nodiscard]] Decoded<ByteView> raw(std::size_t n);
  /// Everything left, as a view into the input.
  ByteView rest();
  /// u16 length then UTF-8 bytes; Truncated("raw") or BadPayload("utf8").
  [[nodiscard]] Decoded<std::string> str();
  /// A string follows when the flag byte is nonzero.
  [[nodiscard]] Decoded<std::optional<std::string>> opt_str();
  /// A u16 follows when the flag byte is nonzero.
  [[nodiscard]] Decoded<std::optional<std::uint16_t>> opt_u16();
  /// 32 bytes follow only when the flag byte equals 1; any other flag means absent.
  [[nodiscard]] Decoded<std::optional<Bytes32>> opt_bytes32();

  /// Fails with BadPayload(`trailing_text`) when bytes remain after the last field.
  [[nodiscard]] Decoded<void> finish(const char* trailing_text) const;

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

/// `read_str` over a cursor, as the payload decoders and the session layer use it.
[[nodiscard]] inline Decoded<std::string> read_str(Reader& reader) { return reader.str(); }
/// `write_opt_str` into a buffer, as the payload encoders use it.
inline void write_opt_str(Writer& writer, const std::optional<std::string>& text) {
  writer.opt_str(text);
}

}  // namespace ov::protocol
