#include "host/gateway/relay_bridge.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "crypto/labels.h"
#include "host/session/accept_hello_v1.h"
#include "host/session/accept_hello_v2.h"
#include "host/session/frame_writer.h"
#include "host/gateway/gateway_endpoint.h"
#include "host/session/session_dispatch.h"
#include "host/session/tcp_read_half.h"
#include "host/session/tcp_write_half.h"
#include "log/log.h"
#include "protocol/ack_status.h"
#include "protocol/gateway_payloads.h"
#include "protocol/handshake_payloads.h"
#include "runtime/timeout.h"
#include "runtime/unbounded_channel.h"
#include "transport/frame_io.h"

namespace ov::host {

namespace {

using asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;

/// The payload's session id, when it has one.
std::optional<std::uint32_t> payload_session_id(const Bytes& payload) {
  if (payload.size() < 4) return std::nullopt;
  return static_cast<std::uint32_t>(payload[0]) | static_cast<std::uint32_t>(payload[1]) << 8 |
         static_cast<std::uint32_t>(payload[2]) << 16 |
         static_cast<std::uint32_t>(payload[3]) << 24;
}

/// The legacy bridge session: the key was agreed through ConnectRelay/ConnectAck, so the
/// session starts without a handshake. The first Bridge frame only selected this mode.
asio::awaitable<Result<void>> legacy_bridge_session(std::shared_ptr<HostState> state,
                                                    const HostConfig& config,
                                                    session::SessionKey key,
                                                    std::unique_ptr<WriteHalf> write_half,
                                                    std::unique_ptr<ReadHalf> read_half,
                                                    SocketAddress gateway) {
  const auto log = log::get("ov_host");
  const std::uint32_t session_id = key.session_id;
  auto channel = rt::unbounded_channel<protocol::Frame>();
  SpawnedWriter writer = spawn_frame_writer(co_await asio::this_coro::executor,
                                            std::move(write_half), std::move(channel.receiver));
  auto revoke = rt::oneshot<void>();
  OutboundSender outbound = channel.sender;
  const SessionRegistration registration =
      state->register_session(session_id, std::move(key), std::move(channel.sender), writer.mailbox,
                              std::move(revoke.sender));
  log->info("会话 {} 桥接连接就绪（legacy 纯 ECDH，服务器零解析搬运）", session_id);

  Result<void> result;
  for (;;) {
    // The revoke signal is not consumed by a wait, and a cancelled read keeps its bytes,
    // so racing the two loses nothing.
    auto wait = read_half->read() || revoke.receiver.recv();
    auto next = co_await std::move(wait);
    if (next.index() == 1) {
      log->info("会话 {} 被服务端撤销，关闭桥接连接", session_id);
      break;
    }
    auto& frame = std::get<0>(next);
    if (!frame) {
      result = std::unexpected(
          Error(fmt::format("桥连接读帧失败: {}", frame.error().display()), Fault::System));
      break;
    }
    if (frame->frame_type != protocol::FrameType::Bridge) {
      log->warn("桥接连接收到未处理的帧类型 {}，忽略",
                protocol::frame_type_name(frame->frame_type));
      continue;
    }
    // A link acts for its own session only; another session's frame is never dispatched.
    if (auto named = payload_session_id(frame->payload); named && *named != session_id) {
      log->warn("会话 {} 的桥接连接收到会话 {} 的 Bridge 帧，丢弃", session_id, *named);
      continue;
    }
    if (auto handled = dispatch_session_message(*state, frame->payload, outbound); !handled) {
      log->warn("处理桥接 Bridge 帧失败: {}", handled.error().display());
    }
  }
  state->remove_session(registration);
  outbound = OutboundSender();
  // What is already queued (a SessionRevoked, a last reply) still reaches the peer.
  co_await writer.writer.close_and_drain(config.timing.writer_drain);
  log->info("会话 {} 桥接连接结束（{}）", session_id, gateway.to_string());
  co_return result;
}

}  // namespace

asio::awaitable<Result<void>> relay_bridge_task(HostConfig config,
                                                std::optional<session::SessionKey> legacy_key,
                                                std::shared_ptr<HostState> state,
                                                std::uint32_t session_id) {
  const auto log = log::get("ov_host");
  const auto executor = co_await asio::this_coro::executor;
  const HostTiming timing = config.timing;

  auto socket = std::make_shared<tcp::socket>(executor);
  if (auto [ec] = co_await socket->async_connect(to_tcp_endpoint(config.gateway), kNoThrow); ec) {
    log->warn("会话 {} 桥接连接建立失败：{}", session_id, ec.message());
    co_return std::unexpected(io_error(ec));
  }
  std::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(io_error(ec));
  const tcp::endpoint remote = socket->remote_endpoint(ec);
  if (ec) co_return std::unexpected(io_error(ec));
  const SocketAddress gateway = to_socket_address(remote);
  const std::string at = gateway.to_string();

  {
    protocol::BridgeAttach attach{session_id, protocol::kBridgeRoleHost, {}};
    std::copy(config.key.bytes().begin(), config.key.bytes().end(), attach.token.begin());
    protocol::Frame frame = protocol::make_frame(attach);
    crypto::wipe(attach.token);
    auto written = co_await transport::write_frame(*socket, frame);
    crypto::wipe(frame.payload);
    if (!written) co_return std::unexpected(Error::from(written.error()));
  }

  // One reader for the whole link: bytes that follow the acknowledgement are kept.
  std::unique_ptr<ReadHalf> read_half = make_tcp_read_half(socket);
  auto acked = co_await rt::with_timeout(timing.handshake, read_half->read());
  if (!acked) co_return std::unexpected(Error::from(acked.error()));
  if (!*acked) co_return std::unexpected(Error::from(acked->error()));
  const protocol::Frame& ack_frame = **acked;
  if (ack_frame.frame_type != protocol::FrameType::BridgeAttachAck) {
    co_return std::unexpected(Error(fmt::format("期望 BridgeAttachAck，收到 {}",
                                                protocol::frame_type_name(ack_frame.frame_type)),
                                    Fault::Peer));
  }
  auto ack = protocol::BridgeAttachAck::decode(ack_frame.payload);
  if (!ack) co_return std::unexpected(Error::from(ack.error(), Fault::Peer));
  if (ack->status != 0) {
    co_return std::unexpected(Error(
        fmt::format("桥接附着被拒：{}", protocol::ack_status_name(ack->status)), Fault::Peer));
  }

  auto first = co_await rt::with_timeout(timing.handshake, read_half->read());
  if (!first) co_return std::unexpected(Error::from(first.error()));
  if (!*first) co_return std::unexpected(Error::from(first->error()));
  protocol::Frame frame = std::move(**first);
  std::unique_ptr<WriteHalf> write_half = make_tcp_write_half(socket);
  socket.reset();  // the two halves hold it from here on

  switch (frame.frame_type) {
    case protocol::FrameType::DirectHelloV2: {
      auto shared = std::make_shared<const HostConfig>(std::move(config));
      co_return co_await accept_hello_v2(gateway, std::move(write_half), std::move(shared), state,
                                         crypto::kBridgeV2Label, std::move(read_half),
                                         std::move(frame.payload), session_id);
    }
    case protocol::FrameType::DirectHello: {
      if (config.require_v2) {
        log->warn("P2 桥接拒绝（{}）：require_v2 拒绝 v1 帧", at);
        protocol::DirectHelloAck refusal{1, 0, std::nullopt};
        protocol::Frame reply = protocol::make_frame(refusal);
        if (auto written = co_await write_half->write(reply); !written) {
          co_return std::unexpected(Error::from(written.error()));
        }
        co_return std::unexpected(
            Error(fmt::format("P2 桥接拒绝（{}）：require_v2 拒绝 v1 帧", at), Fault::Peer));
      }
      auto shared = std::make_shared<const HostConfig>(std::move(config));
      co_return co_await accept_hello_v1(gateway, std::move(write_half), std::move(shared), state,
                                         crypto::kBridgeV1Label, std::move(read_half),
                                         std::move(frame.payload), session_id);
    }
    case protocol::FrameType::Bridge: {
      if (!legacy_key) {
        log->warn("P2 桥接拒绝（{}）：收到 Bridge 帧但未开启 --allow-legacy-relay", at);
        co_return std::unexpected(
            Error("P2 桥接：纯 ECDH legacy 未开启（需 --allow-legacy-relay）", Fault::Peer));
      }
      session::SessionKey key = std::move(*legacy_key);
      legacy_key.reset();
      co_return co_await legacy_bridge_session(state, config, std::move(key), std::move(write_half),
                                               std::move(read_half), gateway);
    }
    default:
      co_return std::unexpected(Error(fmt::format("P2 桥接首帧不是握手而是 {}（{}）",
                                                  protocol::frame_type_name(frame.frame_type), at),
                                      Fault::Peer));
  }
}

}  // namespace ov::host
