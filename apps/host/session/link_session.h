#pragma once
// What every authenticated link of a host holds once its handshake has succeeded: the
// outbound channel, the frame writer with its video mailbox, the revoke signal, the
// session's registration in HostState and its place among the host's sessions; and the
// common end of such a link.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "host/direct/socket_address.h"
#include "host/run/host_timing.h"
#include "host/session/direct_session_loop.h"
#include "host/state/host_state.h"
#include "host/state/session_places.h"
#include "link/frame_writer.h"
#include "link/outbound.h"
#include "link/read_half.h"
#include "link/write_half.h"
#include "session/session_key.h"

namespace ov::host {

/// A registered session link. Destroying it removes its registration (if still there),
/// stops its writer without draining and gives its place back, so an unwound task leaves
/// nothing in HostState.
class LinkSession {
 public:
  /// Creates the outbound channel, starts the frame writer on `ex` (the reading task's
  /// strand) with `write_half`, creates the revoke signal and registers the session under
  /// `key` (its session id) in `state`; `place` (taken from the state's session places) is
  /// held until the link is destroyed.
  static LinkSession open(const asio::any_io_executor& ex, std::shared_ptr<HostState> state,
                          std::unique_ptr<link::WriteHalf> write_half,
                          const session::SessionKey& key, SessionPlace place);

  LinkSession(LinkSession&&) noexcept = default;
  LinkSession& operator=(LinkSession&&) = delete;
  ~LinkSession();

  /// Queues a frame for the writer. Error: link::writer_closed_error() when the writer has
  /// ended.
  [[nodiscard]] Result<void> queue(protocol::Frame frame);

  const SessionRegistration& registration() const { return registration_; }

  /// Removes the registration now (idempotent).
  void remove();

  /// Runs direct_session_loop on `read_half` with `texts`, then ends the link: removes the
  /// registration, lets the writer send what is already queued (at most
  /// `timing.writer_drain`, so a SessionRevoked or a last reply reaches the peer), logs
  /// `end_line` at info and returns the loop's result. Call once; the session and
  /// `read_half` must outlive the awaitable.
  asio::awaitable<Result<void>> serve(SocketAddress peer, link::ReadHalf* read_half,
                                      HostTiming timing, std::string end_line,
                                      SessionLoopTexts texts = kDirectLoopTexts);

  /// Removes the registration and lets the writer send what is queued (at most `limit`).
  asio::awaitable<void> close(std::chrono::steady_clock::duration limit);

 private:
  LinkSession(std::shared_ptr<HostState> state, link::OutboundSender outbound,
              link::SpawnedWriter writer, SessionRegistration registration, RevokeReceiver revoke,
              SessionPlace place);

  // First, so that it goes last: the place is free once everything else of the link is.
  SessionPlace place_;
  std::shared_ptr<HostState> state_;
  link::OutboundSender outbound_;
  link::FrameWriterHandle writer_;
  SessionRegistration registration_;
  RevokeReceiver revoke_;
  bool removed_ = false;
};

}  // namespace ov::host
