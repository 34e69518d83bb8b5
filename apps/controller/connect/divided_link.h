#pragma once
// A link divided for two tasks: one receives on the SessionReader while the other sends
// on the SessionWriter. They share nothing but the connection, whose halves start every
// read and write on the link's one strand, whichever task calls.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.h"
#include "controller/connect/session_link.h"
#include "link/incoming_frame.h"
#include "link/read_half.h"
#include "link/write_half.h"
#include "session/session_key.h"
#include "session/session_message.h"

namespace ov::controller {

/// The read side: read half, key, session id and the link's token slot with its content.
class SessionReader {
 public:
  SessionReader(std::unique_ptr<link::ReadHalf> read, session::SessionKey key,
                link::TokenSlot slot);
  SessionReader(SessionReader&&) noexcept;
  SessionReader& operator=(SessionReader&&) noexcept;
  ~SessionReader();

  std::uint32_t session_id() const { return key_.session_id; }
  const session::SessionKey& key() const { return key_; }
  /// The token of the last SessionGrant (received here or, before dividing, on the link).
  const link::TokenSlot& granted_token() const { return granted_token_; }

  // For the library's own operations.
  link::ReadHalf& read_half() { return *read_; }
  link::TokenSlot& token_slot() { return granted_token_; }

 private:
  std::unique_ptr<link::ReadHalf> read_;
  session::SessionKey key_;
  link::TokenSlot granted_token_;
};

/// The write side: write half, key and session id. Dropping it shuts down the sending
/// direction (the host reads an end of stream); the reader goes on receiving.
class SessionWriter {
 public:
  SessionWriter(std::unique_ptr<link::WriteHalf> write, session::SessionKey key);
  SessionWriter(SessionWriter&&) noexcept;
  SessionWriter& operator=(SessionWriter&&) noexcept;
  ~SessionWriter();

  std::uint32_t session_id() const { return key_.session_id; }
  const session::SessionKey& key() const { return key_; }

  // For the library's own operations.
  link::WriteHalf& write_half() { return *write_; }

 private:
  std::unique_ptr<link::WriteHalf> write_;
  session::SessionKey key_;
};

/// Moves the read half and the token slot to the reader and the write half to the
/// writer; both get the key and the session id. The connection closes when both are gone.
std::pair<SessionReader, SessionWriter> divide_link(SessionLink link);

/// send_message on the write side, which must outlive the awaitable.
asio::awaitable<Result<void>> write_session_message(SessionWriter* writer,
                                                    session::SessionMessage message);

/// Reads frames without a time limit until one gives a message, by the rules of
/// link::filter_incoming_frame (grants land in the reader's slot). Never empty. Errors: the
/// read's (a host that closes the connection gives "IO 错误: early eof") or the
/// SessionError of opening a Bridge payload. `reader` must outlive the awaitable.
asio::awaitable<Result<session::SessionMessage>> read_session_message(SessionReader* reader);

}  // namespace ov::controller
