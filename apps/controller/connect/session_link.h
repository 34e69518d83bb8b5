#pragma once
// One authenticated, encrypted connection to a host, as the controlling side holds it:
// everything said over it travels as sealed session messages inside Bridge frames.
// Made only by the v2 handshake (hello_v2.h); one task at a time uses a whole link. The
// viewer divides it into a SessionReader and a SessionWriter for two tasks
// (divided_link.h).

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "link/incoming_frame.h"
#include "link/read_half.h"
#include "link/write_half.h"
#include "session/session_key.h"
#include "session/session_message.h"

namespace ov::controller {

class SessionLink {
 public:
  /// Takes over both halves of one connection; the token slot starts empty.
  SessionLink(std::unique_ptr<link::ReadHalf> read, std::unique_ptr<link::WriteHalf> write,
              session::SessionKey key);
  SessionLink(SessionLink&&) noexcept;
  SessionLink& operator=(SessionLink&&) noexcept;
  /// Shuts down the sending direction and closes the connection.
  ~SessionLink();

  /// The session id from the host's HelloV2Ack; every Bridge frame of the session has it.
  std::uint32_t session_id() const { return key_.session_id; }
  /// The key the handshake derived, with the session id.
  const session::SessionKey& key() const { return key_; }
  /// The token of the last SessionGrant received on this link, if any. Its owner reads
  /// it here when it wants to save it; a grant never reaches the caller as a message.
  const link::TokenSlot& granted_token() const { return granted_token_; }

  // For the library's own operations; a moved-from link has neither half.
  link::ReadHalf& read_half() { return *read_; }
  link::WriteHalf& write_half() { return *write_; }
  link::TokenSlot& token_slot() { return granted_token_; }
  /// Moves the halves and the slot out (the link is left empty), for dividing it.
  std::unique_ptr<link::ReadHalf> take_read_half();
  std::unique_ptr<link::WriteHalf> take_write_half();

 private:
  std::unique_ptr<link::ReadHalf> read_;
  std::unique_ptr<link::WriteHalf> write_;
  session::SessionKey key_;
  link::TokenSlot granted_token_;
};

/// How long wait_echo waits for each frame.
inline constexpr std::chrono::steady_clock::duration kEchoWait = std::chrono::seconds(5);

// The operations below take the link by pointer: it must outlive the awaitable.

/// Seals `message` under the link's key and session id and writes the Bridge frame in
/// one write (link::send_sealed). Errors: the write's ("IO 错误: {}"); nothing is retried.
asio::awaitable<Result<void>> send_message(SessionLink* link, session::SessionMessage message);

/// Reads frames until one gives a message for the caller, by the rules of
/// link::filter_incoming_frame (grants land in the link's slot), waiting at most `limit` for
/// each frame (a skipped frame starts the wait again). Result: the message; nullopt when
/// the wait ran out (bytes of a half-received frame are kept for the next call); or the
/// error of the read ("IO 错误: {}", "协议错误: {}") or of opening the Bridge payload.
asio::awaitable<Result<std::optional<session::SessionMessage>>> recv_message(
    SessionLink* link, std::chrono::steady_clock::duration limit);

/// Sends `text` as a Text message, then returns the text of the first Text message
/// that arrives (not compared with what was sent); other messages are logged and
/// skipped. Errors: those of send_message and recv_message, and "等待 echo 超时" when no
/// frame arrives within `limit` (5 s unless a test shortens it).
asio::awaitable<Result<std::string>> wait_echo(
    SessionLink* link, std::string text, std::chrono::steady_clock::duration limit = kEchoWait);

}  // namespace ov::controller
