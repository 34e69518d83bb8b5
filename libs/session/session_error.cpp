/*
 * Implements SessionError's accessors, display and debug texts, cause and equality. Each of them
 * switches on kind(), which is the index of the stored variant: UnknownKind holds the code byte,
 * BadBody holds a literal pointer, and Proto and Crypto hold the wrapped error. Every switch names
 * all four kinds, so its trailing return is reached only when kind() falls outside the
 * enumerators.
 */
#include "session/session_error.h"

#include <fmt/format.h>

namespace ov::session {

std::uint8_t SessionError::code() const {
  const auto* code = std::get_if<std::uint8_t>(&value_);
  return code ? *code : 0;
}

std::string_view SessionError::text() const {
  const auto* text = std::get_if<const char*>(&value_);
  return text ? *text : "";
}

std::string SessionError::display() const {
  switch (kind()) {
    // The format {:#04x} counts the "0x" prefix in its width of 4, so code 7 is shown as 0x07.
    case Kind::UnknownKind: return fmt::format("未知消息类型: {:#04x}", code());
    case Kind::BadBody: return fmt::format("消息体非法: {}", text());
    case Kind::Proto: return fmt::format("协议错误: {}", frame_error()->display());
    case Kind::Crypto: return fmt::format("解密失败: {}", crypto_error()->display());
  }
  return {};
}

std::string SessionError::render_debug(bool pretty) const {
  switch (kind()) {
    case Kind::UnknownKind: return debug_tuple("UnknownKind", {debug_num(code())}, pretty);
    case Kind::BadBody: return debug_tuple("BadBody", {debug_str(text())}, pretty);
    case Kind::Proto: return debug_tuple("Proto", {debug_err(*frame_error())}, pretty);
    case Kind::Crypto: return debug_tuple("Crypto", {debug_err(*crypto_error())}, pretty);
  }
  return {};
}

// Only Proto and Crypto wrap another error, so only they have a cause.
const ErrorBase* SessionError::cause() const {
  if (const auto* frame = frame_error()) return frame;
  if (const auto* crypto = crypto_error()) return crypto;
  return nullptr;
}

bool operator==(const SessionError& a, const SessionError& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case SessionError::Kind::UnknownKind: return a.code() == b.code();
    // The comparison is on the text contents, not on the pointers, so equal literals stored at
    // different addresses still compare equal.
    case SessionError::Kind::BadBody: return a.text() == b.text();
    case SessionError::Kind::Proto: return *a.frame_error() == *b.frame_error();
    case SessionError::Kind::Crypto: return *a.crypto_error() == *b.crypto_error();
  }
  return false;
}

}  // namespace ov::session
