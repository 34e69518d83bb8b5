#pragma once
// Reads a message body's fields in wire order from a shared cursor and keeps the first
// failure, so each decoder reads as the field table it implements. Once a field has
// failed, later fields are not read. Internal to the session module.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "protocol/wire.h"
#include "session/session_error.h"

namespace ov::session {

class BodyReader {
 public:
  explicit BodyReader(protocol::Reader& reader) : reader_(reader) {}

  BodyReader& u8(std::uint8_t& out) {
    return take([&] { return reader_.u8(); }, out);
  }
  BodyReader& u16(std::uint16_t& out) {
    return take([&] { return reader_.u16(); }, out);
  }
  BodyReader& i16(std::int16_t& out) {
    return take([&] { return reader_.i16(); }, out);
  }
  BodyReader& u32(std::uint32_t& out) {
    return take([&] { return reader_.u32(); }, out);
  }
  BodyReader& u64(std::uint64_t& out) {
    return take([&] { return reader_.u64(); }, out);
  }
  BodyReader& str(std::string& out) {
    return take([&] { return protocol::read_str(reader_); }, out);
  }
  /// A one-byte flag that is true only when it equals 1 (keyframe, last).
  BodyReader& flag_one(bool& out) {
    return flag(out, [](std::uint8_t b) { return b == 1; });
  }
  /// A one-byte flag that is true for any non-zero value (down).
  BodyReader& flag_nonzero(bool& out) {
    return flag(out, [](std::uint8_t b) { return b != 0; });
  }
  /// `len` bytes copied into `out`.
  BodyReader& run(Bytes& out, std::size_t len) {
    if (!ok()) return *this;
    auto bytes = reader_.raw(len);
    if (bytes) {
      out.assign(bytes->begin(), bytes->end());
    } else {
      error_ = bytes.error();
    }
    return *this;
  }
  /// Records `error` unless a field failed before.
  void fail(SessionError error) {
    if (ok()) error_ = std::move(error);
  }

  bool ok() const { return !error_; }

  /// `value`, or the first failure.
  template <class T>
  [[nodiscard]] std::expected<T, SessionError> finish(T value) const {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  template <class Read, class T>
  BodyReader& take(Read read, T& out) {
    if (!ok()) return *this;
    auto value = read();
    if (value) {
      out = std::move(*value);
    } else {
      error_ = value.error();
    }
    return *this;
  }

  template <class Test>
  BodyReader& flag(bool& out, Test test) {
    std::uint8_t byte = 0;
    if (u8(byte).ok()) out = test(byte);
    return *this;
  }

  protocol::Reader& reader_;
  std::optional<SessionError> error_;
};

}  // namespace ov::session
