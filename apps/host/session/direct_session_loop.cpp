#include "host/session/direct_session_loop.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "host/session/session_dispatch.h"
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

}  // namespace

asio::awaitable<Result<void>> direct_session_loop(SocketAddress peer,
                                                  std::shared_ptr<HostState> state,
                                                  link::OutboundSender outbound,
                                                  link::ReadHalf& read_half, RevokeReceiver revoke,
                                                  std::uint32_t session_id) {
  const auto log = ov::log::get("ov_host");
  for (;;) {
    // Looked at before each wait as well, so a peer that keeps frames coming cannot hold
    // off a revocation.
    bool revoked = revoked_now(revoke);
    std::optional<std::expected<protocol::Frame, transport::TransportError>> read;
    if (!revoked) {
      // Either may win; a read cut short by the signal keeps its bytes in the reader, and
      // a frame that lost the race does not matter, since the session is ending.
      auto wait = read_half.read() || revoke.recv();
      auto first = co_await std::move(wait);
      if (first.index() == 1) {
        revoked = true;
      } else {
        read.emplace(std::move(std::get<0>(first)));
      }
    }
    if (revoked) {
      log->info("会话 {} 被服务端撤销（{}），关闭连接", session_id, peer.to_string());
      co_return Result<void>{};
    }

    if (!*read) {
      const transport::TransportError& error = read->error();
      co_return std::unexpected(
          Error(fmt::format("直连读帧失败: {}", error.display()), link::fault_of(error)));
    }
    protocol::Frame& frame = **read;
    if (frame.frame_type != protocol::FrameType::Bridge) {
      log->warn("直连会话收到未处理的帧类型 {}，忽略", protocol::frame_type_name(frame.frame_type));
      continue;
    }
    if (auto named = protocol::bridge_session_id(frame.payload); named && *named != session_id) {
      log->warn("会话 {} 的链路收到会话 {} 的 Bridge 帧，丢弃", session_id, *named);
      continue;
    }
    if (auto done = dispatch_session_message(*state, frame.payload, outbound); !done) {
      log->warn("处理直连 Bridge 帧失败：{}", done.error().display());
    }
  }
}

}  // namespace ov::host
