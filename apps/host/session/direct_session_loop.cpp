#include "host/session/direct_session_loop.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "host/session/peer_warnings.h"
#include "host/session/session_dispatch.h"
#include "link/frame_writer.h"
#include "link/link_error.h"
#include "log/log.h"
#include "protocol/bridge.h"
#include "protocol/frame_type.h"

namespace ov::host {

namespace {

using asio::experimental::awaitable_operators::operator||;

/// Whether the revoke signal has fired or lost its sender (the signal is not consumed).
bool revoked_now(RevokeReceiver& revoke) {
  auto state = revoke.try_recv();
  return state || state.error() == rt::RecvFailure::Closed;
}

/// Why a link whose outbound channel closed cannot go on: its peer let the channel overflow,
/// or its writer ended (a failed write).
Error unsendable(const link::OutboundSender& outbound) {
  return outbound.overflowed() ? link::outbound_overflow_error() : link::writer_closed_error();
}

}  // namespace

asio::awaitable<Result<void>> direct_session_loop(SocketAddress peer,
                                                  std::shared_ptr<HostState> state,
                                                  link::OutboundSender outbound,
                                                  link::ReadHalf* read_half, RevokeReceiver revoke,
                                                  std::uint32_t session_id,
                                                  SessionLoopTexts texts) {
  const auto log = ov::log::get("ov_host");
  PeerWarnings warnings(log, peer.to_string());
  // Shared with the streams the link starts, whose encoder threads write some of its lines.
  const auto stream_lines = std::make_shared<StreamLines>();
  for (;;) {
    // Looked at before each wait as well, so a peer that keeps frames coming cannot hold
    // off a revocation, nor keep a link whose replies cannot go out.
    bool revoked = revoked_now(revoke);
    if (!revoked && outbound.is_closed()) co_return std::unexpected(unsendable(outbound));
    std::optional<std::expected<protocol::Frame, transport::TransportError>> read;
    if (!revoked) {
      // Any may win; a read cut short keeps its bytes in the reader, and a frame that lost
      // the race does not matter, since the session is ending.
      auto wait = read_half->read() || revoke.recv() || outbound.closed();
      auto first = co_await std::move(wait);
      if (first.index() == 1) {
        revoked = true;
      } else if (first.index() == 2) {
        co_return std::unexpected(unsendable(outbound));
      } else {
        read.emplace(std::move(std::get<0>(first)));
      }
    }
    if (revoked) {
      log->info(fmt::runtime(texts.revoked), session_id, peer.to_string());
      co_return Result<void>{};
    }

    if (!*read) {
      const transport::TransportError& error = read->error();
      co_return std::unexpected(Error(fmt::format(fmt::runtime(texts.read_failed), error.display()),
                                      link::fault_of(error)));
    }
    protocol::Frame& frame = **read;
    if (frame.frame_type != protocol::FrameType::Bridge) {
      warnings.warn(texts.unhandled_frame, protocol::frame_type_name(frame.frame_type));
      continue;
    }
    if (auto named = protocol::bridge_session_id(frame.payload); named && *named != session_id) {
      warnings.warn(texts.other_session, session_id, *named);
      continue;
    }
    if (auto done =
            dispatch_session_message(*state, frame.payload, outbound, &warnings, stream_lines);
        !done) {
      warnings.warn(texts.dispatch_failed, done.error().display());
    }
  }
}

}  // namespace ov::host
