#pragma once
// The whole life of one host run: the command-line host, the host the service starts in a
// user session and the host embedded in the desktop application all run this task.
// Log target "ov_host".

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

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
/// mode, or waits in direct mode. Never ends by itself: aborting it aborts the task set
/// and the signalling link at once, while sessions already accepted and relay bridges
/// already started run on until their own links end.
asio::awaitable<void> host_main_future(HostConfig config,
                                       std::optional<ReloadSignal> reload_signal = std::nullopt);

/// Told the ports of the run's listeners once each is bound, for a caller that must know
/// the run is reachable before it connects.
struct ListeningReports {
  ListeningReport direct;            ///< the direct listener (TCP)
  discovery::BoundReport discovery;  ///< the discovery responder (UDP)
};

/// The same run on a HostState the caller made (HostState::create with the configuration's
/// device id, bitrate and allow-control flag), so that the caller can watch the run's
/// sessions and credentials, and be told when its listeners listen.
asio::awaitable<void> host_main_future(HostConfig config, std::optional<ReloadSignal> reload_signal,
                                       std::shared_ptr<HostState> state,
                                       ListeningReports reports = {});

}  // namespace ov::host
