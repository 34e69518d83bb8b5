#pragma once
// The receiving half of a link's connection: the task that ran the handshake reads the
// link through it, first the handshake frames, then the session. Reads are
// cancellation-safe, so a read may race a timer or the revoke signal without losing bytes.

#include <asio/awaitable.hpp>

#include "protocol/frame.h"
#include "transport/transport_error.h"

#include <expected>

namespace ov::link {

class ReadHalf {
 public:
  virtual ~ReadHalf() = default;
  /// The next whole frame. A cancelled read keeps what it received and the next read()
  /// resumes the same frame. Errors: those of transport::read_frame (after any error other
  /// than cancellation the link is done). One read() at a time.
  virtual asio::awaitable<std::expected<protocol::Frame, transport::TransportError>> read() = 0;
  /// The link's handshake has succeeded: frames up to protocol::kMaxPayload are read from now
  /// on. Until then a half made for a handshake (make_tcp_halves with
  /// protocol::kMaxHandshakePayload) refuses larger ones with PayloadTooLarge. Idempotent.
  virtual void end_handshake() = 0;
};

}  // namespace ov::link
