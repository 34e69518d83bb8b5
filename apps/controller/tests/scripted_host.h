#pragma once
// The host's end of a connection, scripted by a test over loopback TCP with the real
// frame codecs and crypto: plain frame reads and writes, and the host's side of the v2
// handshake (key agreement, proof check, session key).

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "crypto/secret.h"
#include "protocol/frame.h"
#include "protocol/handshake_payloads.h"
#include "session/session_key.h"
#include "session/session_message.h"
#include "transport/frame_reader.h"

namespace ov::controller::scripted {

using asio::ip::tcp;

/// A listening socket on 127.0.0.1 with a port chosen by the system.
class Listener {
 public:
  explicit Listener(const asio::any_io_executor& executor);
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  asio::awaitable<tcp::socket> accept();

 private:
  tcp::acceptor acceptor_;
};

class HostPeer {
 public:
  explicit HostPeer(tcp::socket socket);
  HostPeer(const HostPeer&) = delete;
  HostPeer& operator=(const HostPeer&) = delete;

  /// The next whole frame from the controller.
  asio::awaitable<transport::Transported<protocol::Frame>> read();
  /// Writes `bytes` as they are (whole frames, parts of frames, several frames).
  asio::awaitable<bool> write_raw(Bytes bytes);
  asio::awaitable<bool> write(protocol::Frame frame);
  /// Seals `message` under `key` and writes the Bridge frame.
  asio::awaitable<bool> send(session::SessionKey key, session::SessionMessage message);
  /// Reads one frame and opens it as a Bridge frame of `key`'s session.
  asio::awaitable<std::optional<session::SessionMessage>> receive(session::SessionKey key);
  /// True when the controller's next byte is the end of its sending direction.
  asio::awaitable<bool> reads_eof();
  /// Closes the connection at once.
  void close();
  /// Ends the host's sending direction (the controller reads an end of stream) and
  /// keeps reading.
  void shutdown_send();

  /// Reads DirectHelloV2 (kept in `hello`) and answers HelloV2Ack under `session_id`
  /// with a fresh key and nonce. False when the read or the write fails or the frame is
  /// no DirectHelloV2.
  asio::awaitable<bool> ack_hello(std::uint32_t session_id);
  /// Reads AuthProof and checks it against sha256(`credential_key`) under `label`, as a
  /// host does. The session key on a match; nullopt otherwise.
  asio::awaitable<std::optional<session::SessionKey>> check_proof(Bytes32 credential_key,
                                                                  std::string_view label);
  /// ack_hello, check_proof, then HelloV2Done: status 0 on a match, else 1 with a reason.
  asio::awaitable<std::optional<session::SessionKey>> accept_v2(Bytes32 credential_key,
                                                                std::string_view label,
                                                                std::uint32_t session_id);

  std::optional<protocol::DirectHelloV2> hello;

 private:
  tcp::socket socket_;
  transport::FrameReader<tcp::socket> reader_;
  crypto::Secret32 ephemeral_secret_;
  Bytes32 host_nonce_{};
  std::uint32_t session_id_ = 0;
};

/// Bytes of a frame as it goes on the wire.
Bytes wire(const protocol::Frame& frame);
/// A Bridge frame of `message` sealed under `key`.
protocol::Frame sealed(const session::SessionKey& key, const session::SessionMessage& message);

}  // namespace ov::controller::scripted
