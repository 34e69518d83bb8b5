/*
 * Builds and ends a host's authenticated session links. open connects an outbound channel to a
 * spawned frame writer and registers the session in HostState with the channel sender, the
 * writer's mailbox and a revoke sender. It then wraps the pieces in a LinkSession. serve runs the
 * session loop with the outbound sender and revoke receiver, then closes. close and the destructor
 * both go through remove, whose flag keeps the HostState removal to one call.
 */
#include "host/session/link_session.h"

#include <utility>

#include "log/log.h"
#include "runtime/unbounded_channel.h"

namespace ov::host {

LinkSession LinkSession::open(const asio::any_io_executor& ex, std::shared_ptr<HostState> state,
                              std::unique_ptr<link::WriteHalf> write_half,
                              const session::SessionKey& key, SessionPlace place) {
  auto channel = link::outbound_channel();
  link::SpawnedWriter writer =
      link::spawn_frame_writer(ex, std::move(write_half), std::move(channel.receiver));
  auto revoke = rt::oneshot<void>();
  // HostState is handed the sender and mailbox, so it can reach this link; holding the revoke
  // sender lets it end the loop by firing or dropping it.
  SessionRegistration registration = state->register_session(
      key.session_id, key, channel.sender, writer.mailbox, std::move(revoke.sender));
  return LinkSession(std::move(state), std::move(channel.sender), std::move(writer), registration,
                     std::move(revoke.receiver), std::move(place));
}

LinkSession::LinkSession(std::shared_ptr<HostState> state, link::OutboundSender outbound,
                         link::SpawnedWriter writer, SessionRegistration registration,
                         RevokeReceiver revoke, SessionPlace place)
    : place_(std::move(place)),
      state_(std::move(state)),
      outbound_(std::move(outbound)),
      writer_(std::move(writer.writer)),
      registration_(registration),
      revoke_(std::move(revoke)) {}

LinkSession::~LinkSession() {
  // A moved-from link holds no state.
  if (state_) remove();
}

Result<void> LinkSession::queue(protocol::Frame frame) {
  if (!outbound_.send(std::move(frame))) return std::unexpected(link::writer_closed_error());
  return {};
}

void LinkSession::remove() {
  if (removed_) return;
  removed_ = true;
  state_->remove_session(registration_);
}

asio::awaitable<void> LinkSession::close(std::chrono::steady_clock::duration limit) {
  remove();
  // The sender is emptied before draining, so this link queues nothing once close begins.
  outbound_ = link::OutboundSender();
  co_await writer_.close_and_drain(limit);
}

asio::awaitable<Result<void>> LinkSession::serve(SocketAddress peer, link::ReadHalf* read_half,
                                                 HostTiming timing, std::string end_line,
                                                 SessionLoopTexts texts) {
  // revoke_ is moved into the loop, which is why serve may run only once.
  auto result = co_await direct_session_loop(peer, state_, outbound_, read_half, std::move(revoke_),
                                             registration_.session_id, texts);
  // A peer that let its replies pile up is not reading: nothing queued would reach it.
  if (outbound_.overflowed()) writer_.abort();
  // Runs whatever result the loop returned, so an error still removes the registration.
  co_await close(timing.writer_drain);
  ov::log::get("ov_host")->info("{}", end_line);
  co_return result;
}

}  // namespace ov::host
