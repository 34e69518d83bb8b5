#pragma once
// The whole life of one host run: the command-line host, the host the service starts in a
// user session and the host embedded in the desktop application all run this task.
// Log target "ov_host".

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "discovery/serve.h"
#include "host/direct/direct_listener.h"
#include "host/run/host_config.h"
#include "host/state/host_json_watcher.h"
#include "host/state/host_state.h"

namespace ov::host {

/// Prepares the process (DPI awareness, firewall rules), creates the run's HostState with
/// the digest of `config.key` under epoch 1, loads the identity file when one is named (a
/// missing or unreadable file is logged and left to the watcher) and starts the identity
/// watcher (with `reload_signal`), the direct listener (unless `listen_port` is 0) and the
/// discovery responder as one task set. Then it keeps the gateway signalling link in relay
/// mode, or waits in direct mode. Never ends by itself, except in direct mode with a listen
/// port: there the listener is the only way in, so the run ends with an error ("直连模式下
/// 被控端无法被连接" over the listener's, e.g. "TCP {port} 已被占用：…")
/// when it cannot listen or stops, and logs its direct-mode line only once it listens. Aborting it
/// aborts the task set and the signalling link at once, while sessions already accepted and relay
/// bridges already started run on until their own links end.
asio::awaitable<Result<void>> host_main_future(
    HostConfig config, std::optional<ReloadSignal> reload_signal = std::nullopt);

/// Told the ports of the run's listeners once each is bound, for a caller that must know
/// the run is reachable before it connects.
struct ListeningReports {
  ListeningReport direct;            ///< the direct listener (TCP)
  discovery::BoundReport discovery;  ///< the discovery responder (UDP)
};

/// The same run on a HostState the caller made (HostState::create with the configuration's
/// device id, bitrate and allow-control flag), so that the caller can watch the run's
/// sessions and credentials, and be told when its listeners listen.
asio::awaitable<Result<void>> host_main_future(HostConfig config,
                                               std::optional<ReloadSignal> reload_signal,
                                               std::shared_ptr<HostState> state,
                                               ListeningReports reports = {});

/// How long the run's end waits for its sessions to close after their Bye.
inline constexpr std::chrono::seconds kSessionsEndLimit{3};
/// The Bye reason of the sessions of a run that ends.
inline constexpr std::string_view kHostExitReason = "主机退出";

/// The close of a run whose run task has ended or was aborted, once its sessions were told
/// (HostState::end_sessions): waits up to kSessionsEndLimit for its owned tasks to end (its
/// connections, and its listener and responder, so that their ports are free after it),
/// aborts those left and joins the encoder and capture threads.
asio::awaitable<void> close_host_run(std::shared_ptr<HostState> state);

/// The host run of host_main_future until SIGINT or SIGTERM, then its orderly end: the run
/// task is aborted (no new connection is accepted), every session gets Bye "主机退出" and
/// its link closes once written out (up to kSessionsEndLimit), the tasks still left are
/// aborted and the encoder and capture threads joined. Returns then (the process exits 0).
/// Info "收到退出信号 {}，停止接入并结束 {} 个会话" and "主机已退出". A run that fails by itself
/// (host_main_future) is closed the same way and its error returned (the process exits 1).
asio::awaitable<Result<void>> host_main_until_signal(HostConfig config,
                                                     std::optional<ReloadSignal> reload_signal);

}  // namespace ov::host
