#pragma once
// Reads a payload's fields in wire order into a struct and keeps the first failure, so a
// decoder reads as the field list it implements:
//   FieldReader f(payload);
//   f.u32(out.session_id).bytes32(out.pubkey);
//   return f.finish(std::move(out), "ConnectRelay 载荷有多余字节");
// Once a field has failed, later fields are not read.

#include <optional>
#include <string>
#include <utility>

#include "protocol/wire.h"

namespace ov::protocol {

class FieldReader {
 public:
  explicit FieldReader(ByteView payload) : reader_(payload) {}

  FieldReader& u8(std::uint8_t& out) {
    return take([&] { return reader_.u8(); }, out);
  }
  FieldReader& u16(std::uint16_t& out) {
    return take([&] { return reader_.u16(); }, out);
  }
  FieldReader& u32(std::uint32_t& out) {
    return take([&] { return reader_.u32(); }, out);
  }
  FieldReader& bytes32(Bytes32& out) {
    return take([&] { return reader_.bytes32(); }, out);
  }
  FieldReader& str(std::string& out) {
    return take([&] { return read_str(reader_); }, out);
  }
  FieldReader& opt_str(std::optional<std::string>& out) {
    return take([&] { return reader_.opt_str(); }, out);
  }
  FieldReader& opt_u16(std::optional<std::uint16_t>& out) {
    return take([&] { return reader_.opt_u16(); }, out);
  }
  FieldReader& opt_bytes32(std::optional<Bytes32>& out) {
    return take([&] { return reader_.opt_bytes32(); }, out);
  }
  /// A boolean byte: true only when it equals 1.
  FieldReader& boolean(bool& out) {
    std::uint8_t byte = 0;
    u8(byte);
    out = byte == 1;
    return *this;
  }

  /// False once a field has failed.
  bool ok() const { return !error_; }

  /// `value` when every field fitted and nothing is left; else the first field's error,
  /// or BadPayload(`trailing_text`) for leftover bytes.
  template <class T>
  [[nodiscard]] Decoded<T> finish(T value, const char* trailing_text) const {
    if (error_) return std::unexpected(*error_);
    if (!reader_.at_end()) return std::unexpected(FrameError::bad_payload(trailing_text));
    return value;
  }

 private:
  template <class Read, class T>
  FieldReader& take(Read read, T& out) {
    if (error_) return *this;
    auto value = read();
    if (value) {
      out = std::move(*value);
    } else {
      error_ = value.error();
    }
    return *this;
  }

  Reader reader_;
  std::optional<FrameError> error_;
};

}  // namespace ov::protocol
