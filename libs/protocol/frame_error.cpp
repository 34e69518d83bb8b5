/*
 * Renders a FrameError in two forms. display() gives the user-facing text with the carried
 * numbers, and render_debug gives a tuple form named after the variant, plain or pretty as the
 * flag selects. Both switch on kind_ and read a_, b_ or text() depending on which fields that
 * variant fills.
 */
#include "protocol/frame_error.h"

#include <fmt/format.h>

namespace ov::protocol {

std::string FrameError::display() const {
  switch (kind_) {
    // The # and width 6 include the 0x prefix, so a magic prints as e.g. 0x4f56; type codes use
    // width 4, e.g. 0x07.
    case Kind::BadMagic: return fmt::format("magic 不匹配: {:#06x}", a_);
    case Kind::UnsupportedVer: return fmt::format("协议版本不支持: {}", a_);
    case Kind::UnknownType: return fmt::format("未知帧类型: {:#04x}", a_);
    case Kind::PayloadTooLarge: return fmt::format("载荷超限: {} > {}", a_, b_);
    case Kind::LengthMismatch: return fmt::format("帧长度与缓冲区不一致: 声明 {}, 实际 {}", a_, b_);
    case Kind::Truncated: return fmt::format("载荷截断: {}", text());
    case Kind::BadPayload: return fmt::format("载荷非法: {}", text());
  }
  // Reached only for a kind_ outside the listed enumerators; yields an empty string.
  return {};
}

std::string FrameError::render_debug(bool pretty) const {
  switch (kind_) {
    case Kind::BadMagic: return debug_tuple("BadMagic", {debug_num(a_)}, pretty);
    case Kind::UnsupportedVer: return debug_tuple("UnsupportedVer", {debug_num(a_)}, pretty);
    case Kind::UnknownType: return debug_tuple("UnknownType", {debug_num(a_)}, pretty);
    case Kind::PayloadTooLarge:
      return debug_tuple("PayloadTooLarge", {debug_num(a_), debug_num(b_)}, pretty);
    case Kind::LengthMismatch:
      return debug_tuple("LengthMismatch", {debug_num(a_), debug_num(b_)}, pretty);
    case Kind::Truncated: return debug_tuple("Truncated", {debug_str(text())}, pretty);
    case Kind::BadPayload: return debug_tuple("BadPayload", {debug_str(text())}, pretty);
  }
  return {};
}

}  // namespace ov::protocol
