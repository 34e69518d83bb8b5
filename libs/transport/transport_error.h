#pragma once
// The error of frame I/O: a stream failure (Io) or a rejected frame header (Proto).

#include <string>
#include <variant>

#include "base/error.h"
#include "protocol/frame_error.h"
#include "transport/io_error.h"

namespace ov::transport {

class TransportError final : public ErrorBase {
 public:
  enum class Kind { Io, Proto };

  /// Io: "IO 错误: {}" with the I/O error's text; its cause is that error.
  TransportError(IoError io) : inner_(std::move(io)) {}  // NOLINT: implicit by design
  /// Proto: "协议错误: {}" with the FrameError's text; its cause is that error.
  TransportError(protocol::FrameError frame) : inner_(std::move(frame)) {}  // NOLINT

  Kind kind() const { return inner_.index() == 0 ? Kind::Io : Kind::Proto; }
  /// The I/O error of Io, else nullptr.
  const IoError* io() const { return std::get_if<IoError>(&inner_); }
  /// The FrameError of Proto, else nullptr.
  const protocol::FrameError* proto() const { return std::get_if<protocol::FrameError>(&inner_); }
  /// True for an Io error that is a cancellation.
  bool is_cancelled() const { return io() != nullptr && io()->is_cancelled(); }

  std::string display() const override;
  std::string debug() const override;
  std::string debug_pretty() const override;
  const ErrorBase* cause() const override;

  friend bool operator==(const TransportError& a, const TransportError& b) {
    return a.inner_ == b.inner_;
  }

 private:
  std::variant<IoError, protocol::FrameError> inner_;
};

}  // namespace ov::transport
