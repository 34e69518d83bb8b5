#include "host/cli/cli_run.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "cli/parse.h"
#include "host/cli/cli_args.h"
#include "host/cli/identity_cmds.h"
#include "host/cli/run_config.h"
#include "host/run/host_main.h"
#include "log/log.h"
#include "platform/known_folders.h"
#include "runtime/runtime.h"
#include "runtime/unbounded_channel.h"

namespace ov::host {
namespace {

bool in_session() { return std::getenv("OV_HOST_IN_SESSION") != nullptr; }

/// The foreground host's logger: standard output's sink (OV_LOG filter, NO_COLOR); the
/// host the service starts in the user's session also appends to ProgramData's
/// ovalink/ov-host.log when it can.
void init_host_logging() {
  log::init(log::Console::Stdout);
  if (!in_session()) return;
  if (const auto program_data = platform::known_folder("ProgramData")) {
    (void)log::add_file_sink(*program_data / "ovalink" / "ov-host.log");
  }
}

void print(std::string_view text) { std::cout << text << std::flush; }

[[nodiscard]] Result<void> run_foreground(const Args& args) {
  init_host_logging();
  auto run = build_host_config(args);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->notice) print(*run->notice + "\n");
  print(start_banner(*run));

  auto runtime = rt::build_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  std::optional<ReloadSignal> reload;
  if (in_session()) {
    // The access-code pipe that would hold the sending side does not exist on this
    // platform yet: the run gets a channel whose sender is already gone, and the watcher
    // goes on with its one-second checks.
    auto channel = rt::unbounded_channel<ReloadNotice>();
    reload.emplace(std::move(channel.receiver));
  }
  // A closed standard output fails the write instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  (*runtime)->block_on(host_main_until_signal(std::move(run->config), std::move(reload)));
  return {};
}

/// The system service arrives later on this platform; until then `--service` fails before
/// anything is read or written.
[[nodiscard]] Result<void> run_service() {
  return std::unexpected(
      Error("--service：系统服务在此平台上尚不可用（请直接在前台运行 host）", Fault::Peer));
}

}  // namespace

Result<void> host_cli_run(std::vector<std::string> args) {
  auto parsed = parse_host_args(args);
  if (!parsed) std::exit(cli::emit(parsed.error()));
  const Args& options = *parsed;

  if (options.command) {
    return std::visit(
        [&](const auto& command) -> Result<void> {
          using C = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<C, HostCommand::Install> ||
                        std::is_same_v<C, HostCommand::Uninstall>) {
            return std::unexpected(
                Error("系统服务在此平台上尚不可用：install / uninstall 暂不支持", Fault::Peer));
          } else if constexpr (std::is_same_v<C, HostCommand::Show>) {
            return show_identity(options, std::cout);
          } else {
            return change_access_code(options, command.password, std::cout, std::cerr);
          }
        },
        options.command->value);
  }
  if (options.service) return run_service();
  return run_foreground(options);
}

}  // namespace ov::host
