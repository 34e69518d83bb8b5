#pragma once
// Sharing this machine: the host the application runs inside its own process ("内嵌被控"),
// started, stopped and switched between taking remote input ("可被操作") and showing the
// picture only ("只转画面"). A running host service takes precedence: while it runs, no
// embedded host is started and the status reports the service. Every command answers the
// same status record.

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "desktop/app/command.h"
#include "host/direct/socket_address.h"
#include "host/run/host_config.h"

namespace ov::desktop {

class CommandTable;

/// The answer of every sharing command.
struct HostStatus {
  std::string mode;  ///< "service", "embedded" or "off"
  bool running = false;
  bool allow_control = false;  ///< the allow-control flag when the status was taken
  std::string detail;          ///< a sentence for the user

  Json to_json() const;
  friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

/// Makes the embedded host's configuration from the gateway (none: direct) and the shared
/// allow-control flag: host::embedded_host_config, or a test's variant of it.
using EmbeddedConfigMaker = std::function<Result<host::HostConfig>(
    std::optional<host::SocketAddress> gateway, host::SharedFlag allow_control)>;

/// The status now: the service when it runs; else the embedded host when its task is alive;
/// else off. `state` outlives the call.
asio::awaitable<HostStatus> host_status_text(AppState* state);

/// `gateway` (text or null: direct) and `allowControl` (boolean or null: unchanged). Starts
/// the embedded host unless the service runs or one with the same gateway is alive; one with
/// another gateway (or an ended one) is replaced once it has closed. Errors: the gateway's
/// resolution or probe
/// ("{}。中继模式需要网关已启动，本次未切换。"), "准备被控配置失败：{}", "开启被控失败：{}" (a
/// direct-mode host that cannot listen, with the run's error chain).
asio::awaitable<CommandResult> start_local_host(CommandContext context, Json args);
/// start_local_host with the configuration made by `make_config`.
asio::awaitable<CommandResult> start_local_host_with(CommandContext context, Json args,
                                                     EmbeddedConfigMaker make_config);
/// Stops the embedded host, if any (its sessions end with it), and answers the status once it
/// has closed (stop_embedded_host): a start that follows finds its ports free.
asio::awaitable<CommandResult> stop_local_host(CommandContext context, Json args);
/// `allowControl` (boolean, required): stored in the flag the embedded host reads for every
/// Input message; no restart.
asio::awaitable<CommandResult> set_host_control_mode(CommandContext context, Json args);
asio::awaitable<CommandResult> local_host_status(CommandContext context, Json args);

/// Registers the four commands above.
void register_sharing_commands(CommandTable& table);

}  // namespace ov::desktop
