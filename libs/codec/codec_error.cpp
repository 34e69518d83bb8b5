#include "codec/codec_error.h"

#include <fmt/format.h>

namespace ov::codec {

namespace {
const char* kind_name(CodecError::Kind kind) {
  return kind == CodecError::Kind::Encode ? "Encode" : "Decode";
}
}  // namespace

std::string CodecError::display() const {
  return kind_ == Kind::Encode ? fmt::format("编码器错误: {}", text_)
                               : fmt::format("解码器错误: {}", text_);
}

std::string CodecError::debug() const {
  return debug_tuple(kind_name(kind_), {debug_str(text_)}, false);
}

std::string CodecError::debug_pretty() const {
  return debug_tuple(kind_name(kind_), {debug_str(text_)}, true);
}

}  // namespace ov::codec
