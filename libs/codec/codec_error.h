#pragma once
// The one error type of the codec component: encoder and decoder failures with their texts.

#include <string>
#include <utility>

#include "base/error.h"

namespace ov::codec {

class CodecError final : public ErrorBase {
 public:
  enum class Kind { Encode, Decode };

  /// An encoder failure; `text` names the failing step (and the library's detail).
  static CodecError encode(std::string text) { return CodecError(Kind::Encode, std::move(text)); }
  /// A decoder failure; `text` names the failing step (and the library's detail).
  static CodecError decode(std::string text) { return CodecError(Kind::Decode, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  std::string display() const override;
  std::string debug() const override;
  std::string debug_pretty() const override;

  // Spelled out: a defaulted one would need a comparison of the ErrorBase base as well.
  friend bool operator==(const CodecError& a, const CodecError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  CodecError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace ov::codec
