/*
 * Builds one managed connection to a host and keeps it working. connect_with_fallback picks the
 * first road: a given or discovered direct address tried within the probe time, then the gateway
 * bridge. It wraps the link in a ManagedSession. send and recv use the current link; when it fails
 * they call reconnect_session, which replaces the link in place. Each direct attempt costs one
 * retry, and a session that reaches the bridge stays there.
 */
#include "controller/connect/managed_session.h"

#include "controller/connect/dial.h"
#include "controller/stream/stream_receive.h"
#include "log/log.h"
#include "runtime/timeout.h"

namespace ov::controller {
namespace {

auto controller_log() { return log::get("ov_controller"); }

/// Outcome of one direct attempt under the probe time.
struct DirectAttempt {
  std::optional<SessionLink> link;
  /// The attempt's own error; none when the time ran out.
  std::optional<Error> error;
};

// The two optionals give three outcomes: a link (success), an error without a link (the dial or
// handshake failed), or neither (with_timeout ran out before dial_direct finished).
asio::awaitable<DirectAttempt> try_direct(asio::ip::tcp::endpoint address, ConnectConfig config,
                                          HandshakeTiming handshake) {
  auto attempt = co_await rt::with_timeout(
      config.probe_timeout,
      dial_direct(address, config.token, config.expected_fp, config.device_id, handshake));
  if (!attempt) co_return DirectAttempt{};
  if (!*attempt) co_return DirectAttempt{std::nullopt, std::move(attempt->error())};
  co_return DirectAttempt{std::move(**attempt), std::nullopt};
}

/// The direct address of `device_id` in the round's answer, if listed.
asio::awaitable<std::optional<asio::ip::tcp::endpoint>> discover_address(ConnectConfig config,
                                                                         DiscoverFn discover) {
  // A failed discovery round counts the same as a round that does not list the device: no address
  // and no error, so the caller falls through to the bridge.
  auto found = co_await discover(config.token, config.discovery_wait_ms, config.discovery_port);
  if (!found) co_return std::nullopt;
  for (const DiscoveredDevice& device : *found) {
    if (device.device_id == config.device_id) co_return direct_endpoint(device);
  }
  co_return std::nullopt;
}

// Returns bridge_attach's awaitable directly, with the one credential text as both the gateway
// credential and the host credential.
asio::awaitable<Result<SessionLink>> attach(ConnectConfig config, BridgeTiming timing) {
  return bridge_attach(config.gateway, config.token, config.token, config.device_id, timing,
                       config.expected_fp);
}

}  // namespace

ConnectConfig ConnectConfig::make(const asio::ip::tcp::endpoint& gateway, std::string_view token,
                                  std::uint32_t device_id) {
  ConnectConfig config;
  config.token = std::string(token);
  config.gateway = gateway;
  config.device_id = device_id;
  return config;
}

// A session that starts on the bridge keeps no direct address and no direct retries, so
// reconnect_session never tries the direct road for it.
ManagedSession::ManagedSession(ConnectConfig config, ConnectTools tools, SessionLink link,
                               std::optional<asio::ip::tcp::endpoint> direct_addr, bool on_bridge)
    : config_(std::move(config)),
      tools_(std::move(tools)),
      direct_addr_(on_bridge ? std::nullopt : direct_addr),
      link_(std::move(link)),
      direct_retries_left_(on_bridge ? 0 : config_.direct_retries),
      on_bridge_(on_bridge) {}

std::string_view ManagedSession::path_label() const {
  return on_bridge_ ? kBridgePathLabel : kDirectPathLabel;
}

asio::awaitable<Result<ManagedSession>> connect_with_fallback(ConnectConfig config,
                                                              ConnectTools tools) {
  const auto log = controller_log();
  std::optional<asio::ip::tcp::endpoint> probe;
  if (config.direct_addr) {
    log->info("指定直连地址 {}，跳过发现直接探测...", endpoint_text(*config.direct_addr));
    probe = config.direct_addr;
  } else {
    probe = co_await discover_address(config, tools.discover);
    if (probe) {
      log->info("本地发现命中设备 {}（{}），尝试直连...", config.device_id, endpoint_text(*probe));
    }
  }

  if (probe) {
    DirectAttempt direct = co_await try_direct(*probe, config, tools.handshake);
    if (direct.link) {
      log->info("直连成功（会话 {}）", direct.link->session_id());
      // This is the address kept for direct rebuilds: the given direct_addr, else a second
      // discovery round. With discovery_wait_ms at 0 no round runs, keep stays empty, and every
      // later rebuild goes to the bridge.
      std::optional<asio::ip::tcp::endpoint> keep = config.direct_addr;
      // On the discovery road the session's address comes from a second round.
      if (!keep && config.discovery_wait_ms != 0) {
        keep = co_await discover_address(config, tools.discover);
      }
      co_return ManagedSession(std::move(config), std::move(tools), std::move(*direct.link), keep,
                               false);
    }
    if (direct.error) {
      log->info("直连握手失败（{}），降级网关桥接", direct.error->display());
    } else {
      log->info("直连探测超时，降级网关桥接");
    }
  }

  log->info("走网关桥接路径（{}）...", endpoint_text(config.gateway));
  auto bridged = co_await attach(config, tools.bridge);
  if (!bridged) co_return std::unexpected(std::move(bridged.error()));
  co_return ManagedSession(std::move(config), std::move(tools), std::move(*bridged), std::nullopt,
                           true);
}

asio::awaitable<Result<void>> reconnect_session(ManagedSession* session) {
  const auto log = controller_log();
  ManagedSession& s = *session;
  // Example with direct_retries 2 on a direct session: the first two rebuilds each try directly.
  // The counter drops to 1, then 0, before each attempt, so a failed attempt still uses it up. The
  // third rebuild goes straight to the bridge.
  if (!s.on_bridge_ && s.direct_retries_left_ > 0 && s.direct_addr_) {
    --s.direct_retries_left_;
    log->info("直连重连（剩 {} 次）：{}", s.direct_retries_left_, endpoint_text(*s.direct_addr_));
    DirectAttempt direct = co_await try_direct(*s.direct_addr_, s.config_, s.tools_.handshake);
    if (direct.link) {
      log->info("直连重连成功（会话 {}）", direct.link->session_id());
      s.link_ = std::move(*direct.link);
      ++s.rebuild_count_;
      co_return Result<void>();
    }
    if (direct.error) {
      log->info("直连重连失败（{}）", direct.error->display());
    } else {
      log->info("直连重连超时");
    }
  }

  // Reached when no direct attempt was allowed, or when it failed or timed out. If the bridge also
  // fails, the session keeps its old link, path and counters.
  log->info("切换网关桥接路径重建会话（{}）...", endpoint_text(s.config_.gateway));
  auto bridged = co_await attach(s.config_, s.tools_.bridge);
  if (!bridged) co_return std::unexpected(std::move(bridged.error()));
  log->info("桥接重建成功（会话 {}）", bridged->session_id());
  s.link_ = std::move(*bridged);
  // Once bridged, the direct retries are zeroed so the session stays on the bridge. The warning is
  // logged only on the switch away from direct.
  const bool was_on_bridge = s.on_bridge_;
  s.on_bridge_ = true;
  s.direct_retries_left_ = 0;
  ++s.rebuild_count_;
  if (!was_on_bridge) log->warn("路径已从 P1 直连降级为 P2 网关桥接");
  co_return Result<void>();
}

asio::awaitable<Result<void>> ManagedSession::send(session::SessionMessage message) {
  for (int rebuilds = 0;; ++rebuilds) {
    // `message` is passed as a copy, so the same message can be sent again on a rebuilt link.
    auto sent = co_await send_message(&link_, message);
    if (sent) co_return sent;
    controller_log()->info("发送失败（{}），触发重连...", sent.error().display());
    // With kMaxRebuildsPerCall at 8, a link that fails every time gets 9 sends and 8 rebuilds, and
    // the ninth failure returns the send's own error.
    if (rebuilds == kMaxRebuildsPerCall) co_return sent;
    if (auto rebuilt = co_await reconnect_session(this); !rebuilt) co_return rebuilt;
  }
}

asio::awaitable<Result<std::optional<session::SessionMessage>>> ManagedSession::recv(
    std::chrono::steady_clock::duration limit) {
  // The limit bounds the whole receive, skipped frames included, so a host that trickles
  // frames the caller never sees cannot hold a timed loop past its end.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto received =
      co_await receive_until(&link_.read_half(), link_.key(), &link_.token_slot(), deadline);
  if (received) {
    // Only an arriving message resets the run of rebuilds; a time-out (nullopt) leaves the count
    // unchanged.
    if (*received) recv_rebuilds_in_a_row_ = 0;
    co_return received;
  }
  controller_log()->info("接收失败（{}），触发重连...", received.error().display());
  // After eight rebuilds in a row with no message between them, this receive's error is returned
  // instead of starting a ninth rebuild.
  if (recv_rebuilds_in_a_row_ == kMaxRebuildsPerCall) co_return received;
  if (auto rebuilt = co_await reconnect_session(this); !rebuilt) {
    co_return std::unexpected(std::move(rebuilt.error()));
  }
  ++recv_rebuilds_in_a_row_;
  // Back to the caller at once: a new link carries nothing the old one was asked for.
  co_return std::optional<session::SessionMessage>();
}

}  // namespace ov::controller
