#pragma once
// The managed connection: the controlling side chooses its road to one host by itself
// (directly when a direct attempt succeeds within the probe time, else through the gateway
// bridge) and repairs the link when a send or a receive fails: once more directly while
// direct attempts are left, else through the bridge, where it then stays.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "controller/connect/bridge_attach.h"
#include "controller/connect/hello_v2.h"
#include "controller/connect/lan_discovery.h"
#include "controller/connect/session_link.h"
#include "session/session_message.h"

namespace ov::controller {

inline constexpr std::string_view kDirectPathLabel = "P1 直连";
inline constexpr std::string_view kBridgePathLabel = "P2 网关桥接";

/// The settings of one managed connection.
struct ConnectConfig {
  /// The one credential text: discovery, the direct handshake, and on the bridge both the
  /// gateway credential and the host credential.
  std::string token;
  /// For each direct attempt, at connect and at a rebuild.
  std::chrono::steady_clock::duration probe_timeout = std::chrono::seconds(2);
  asio::ip::tcp::endpoint gateway;
  /// The host's direct listener; when set, discovery is skipped.
  std::optional<asio::ip::tcp::endpoint> direct_addr;
  std::uint64_t discovery_wait_ms = 400;
  std::uint32_t device_id = 0;
  /// The host's short MAC fingerprint as the user gave it, sent in every handshake (direct
  /// or bridged) for the host to check; none: not checked.
  std::optional<std::string> expected_fp;
  /// Direct rebuilds allowed to a session that started directly.
  std::uint32_t direct_retries = 2;
  std::uint16_t discovery_port = 43121;

  /// The gateway, a copy of the credential text and the device id; defaults elsewhere.
  static ConnectConfig make(const asio::ip::tcp::endpoint& gateway, std::string_view token,
                            std::uint32_t device_id);
};

/// How a managed connection reaches the network; production defaults, tests replace them.
struct ConnectTools {
  DiscoverFn discover = lan_discover_fn();
  HandshakeTiming handshake{};
  BridgeTiming bridge{};
};

/// One managed connection: the current link and what rebuilding it needs. One task at a
/// time uses it; its path and counters change only inside send and recv.
class ManagedSession {
 public:
  ManagedSession(ConnectConfig config, ConnectTools tools, SessionLink link,
                 std::optional<asio::ip::tcp::endpoint> direct_addr, bool on_bridge);

  /// "P1 直连" while direct, "P2 网关桥接" on the bridge.
  std::string_view path_label() const;

  /// Sends `message`; after a failure, rebuilds and sends it again on the new link, for as
  /// long as rebuilds succeed (at most kMaxRebuildsPerCall of them in one call). Errors:
  /// the failed rebuild's (the send's own error is dropped).
  asio::awaitable<Result<void>> send(session::SessionMessage message);
  /// The next message within `limit` (for the whole call: frames that are skipped do not
  /// restart it); nullopt when the time ran out, or at once after a failed receive was
  /// answered by a rebuild: the caller sees rebuild_count change and can repeat on the new
  /// link what the old one lost (a stream request) before it receives again. Errors: the
  /// failed rebuild's; the receive's own after kMaxRebuildsPerCall rebuilds in a row without
  /// a message between them.
  asio::awaitable<Result<std::optional<session::SessionMessage>>> recv(
      std::chrono::steady_clock::duration limit);

  const ConnectConfig& config() const { return config_; }
  const ConnectTools& tools() const { return tools_; }
  const std::optional<asio::ip::tcp::endpoint>& direct_addr() const { return direct_addr_; }
  SessionLink& link() { return link_; }
  std::uint64_t rebuild_count() const { return rebuild_count_; }
  std::uint32_t direct_retries_left() const { return direct_retries_left_; }
  bool on_bridge() const { return on_bridge_; }

 private:
  friend asio::awaitable<Result<void>> reconnect_session(ManagedSession* session);

  ConnectConfig config_;
  ConnectTools tools_;
  std::optional<asio::ip::tcp::endpoint> direct_addr_;
  SessionLink link_;
  std::uint64_t rebuild_count_ = 0;
  /// Rebuilds by recv since the last message arrived.
  int recv_rebuilds_in_a_row_ = 0;
  std::uint32_t direct_retries_left_ = 0;
  bool on_bridge_ = false;
};

/// A send whose link fails again on every fresh link stops after this many rebuilds in one
/// call, and receives after this many in a row without a message, so a host that accepts
/// and drops at once cannot keep a session busy.
inline constexpr int kMaxRebuildsPerCall = 8;

/// Reaches the host: `config.direct_addr` (or the host's address from discovery, when it
/// lists the device) within the probe time, else the bridge. Logs each choice (INFO,
/// ov_controller). Errors: the bridge's, unchanged (a direct failure only logs).
asio::awaitable<Result<ManagedSession>> connect_with_fallback(ConnectConfig config,
                                                              ConnectTools tools = {});

/// Builds a new link for `session` (the caller keeps it alive): one direct attempt while
/// direct, attempts are left and an address is known, then, when that is not possible or
/// fails, the bridge. Errors: the bridge's; the session keeps its old link, its path and
/// its count (a direct attempt used stays used).
asio::awaitable<Result<void>> reconnect_session(ManagedSession* session);

}  // namespace ov::controller
