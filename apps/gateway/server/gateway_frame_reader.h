#pragma once
// Reads the frames of one gateway connection straight from its socket: exactly the header,
// then exactly the payload, never a byte more, so that whatever a bridge connection sends
// after its BridgeAttach stays in the socket for the relay. The payload buffer grows with
// what has arrived, up to what the frame's type may keep (frame_limits.h).

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <expected>

#include "base/bytes.h"
#include "gateway/server/frame_limits.h"
#include "protocol/frame.h"
#include "transport/transport_error.h"

namespace ov::gateway {

class GatewayFrameReader {
 public:
  /// Reads `socket`, which must outlive the reader; nobody else may read it.
  explicit GatewayFrameReader(asio::ip::tcp::socket& socket) : socket_(socket) {}
  GatewayFrameReader(const GatewayFrameReader&) = delete;
  GatewayFrameReader& operator=(const GatewayFrameReader&) = delete;

  /// The next frame, its payload cut to kept_payload(type) bytes. Errors as read_frame:
  /// Io "early eof" when the stream ends inside a frame (or before it), Io with the
  /// socket's error, Proto with the header's FrameError; a declared length above
  /// `limits.max_payload` is Proto PayloadTooLarge. After any error the connection is done.
  asio::awaitable<std::expected<protocol::Frame, transport::TransportError>> read(
      FrameLimits limits);

 private:
  /// Reads and drops `count` bytes.
  asio::awaitable<std::expected<void, transport::TransportError>> skip(std::size_t count);

  asio::ip::tcp::socket& socket_;
  Bytes scratch_;  ///< for dropped payload bytes, made on first use
};

}  // namespace ov::gateway
