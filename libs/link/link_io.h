#pragma once
// Frames and sealed session messages over a link's halves, with every error classified by
// link_error: what a handshake writes and waits for, and what the one task holding a whole
// link (or one side of a divided link) sends and receives once the link is established.
// The halves (and a token slot) are passed by pointer and must outlive the awaitable.

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "base/error.h"
#include "link/incoming_frame.h"
#include "link/read_half.h"
#include "link/write_half.h"
#include "protocol/frame.h"
#include "session/session_key.h"
#include "session/session_message.h"

namespace ov::link {

/// Writes `frame` whole. Errors: link_error of the write ("IO 错误: {}").
asio::awaitable<Result<void>> send_frame(WriteHalf* out, protocol::Frame frame);

/// The next frame, waited for at most `limit`. Errors: deadline_error() when the wait runs
/// out (what arrived of the frame stays in the half for the next read); link_error of the
/// read ("IO 错误: {}", "协议错误: {}").
asio::awaitable<Result<protocol::Frame>> recv_frame(ReadHalf* in,
                                                    std::chrono::steady_clock::duration limit);

/// Seals `message` under `key` (its session id and key) and writes the Bridge frame in one
/// write. Errors: as send_frame; nothing is retried.
asio::awaitable<Result<void>> send_sealed(WriteHalf* out, session::SessionKey key,
                                          session::SessionMessage message);

/// Reads frames without a time limit until one gives a message, by the rules of
/// filter_incoming_frame (grants land in `slot`). Errors: link_error of the read (a peer
/// that closes the connection gives "IO 错误: early eof") or of opening a Bridge payload.
asio::awaitable<Result<session::SessionMessage>> recv_sealed(ReadHalf* in, session::SessionKey key,
                                                             TokenSlot* slot);

/// recv_sealed waiting at most `limit` for each frame (a skipped frame starts the wait
/// again). nullopt when a wait runs out; bytes of a half-received frame stay in the half.
asio::awaitable<Result<std::optional<session::SessionMessage>>> recv_sealed(
    ReadHalf* in, session::SessionKey key, TokenSlot* slot,
    std::chrono::steady_clock::duration limit);

}  // namespace ov::link
