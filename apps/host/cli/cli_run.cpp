#include "host/cli/cli_run.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/parse.h"
#include "host/cli/cli_args.h"
#include "host/cli/identity_cmds.h"
#include "host/cli/run_config.h"
#include "host/run/host_main.h"
#include "host/service/access_pipe.h"
#include "host/service/install.h"
#include "host/service/service_run.h"
#include "identity/access_code.h"
#include "log/log.h"
#include "platform/known_folders.h"
#include "platform/process/broken_pipes.h"
#include "runtime/runtime.h"
#include "runtime/unbounded_channel.h"

namespace ov::host {
namespace {

bool in_session() { return std::getenv("OV_HOST_IN_SESSION") != nullptr; }

/// The foreground host's logger: standard output's sink (OV_LOG filter, NO_COLOR); the
/// host the service starts in the user's session also appends to ovalink/ov-host.log in the
/// ProgramData known folder when it can.
void init_host_logging() {
  log::init(log::Console::Stdout);
  if (!in_session()) return;
  (void)log::add_file_sink(platform::known_folder(platform::KnownFolder::ProgramData) / "ovalink" /
                           "ov-host.log");
}

void print(std::string_view text) { std::cout << text << std::flush; }

[[nodiscard]] Result<void> run_foreground(const Args& args) {
  // From the first line on: a closed standard output fails the write instead of ending the
  // process.
  platform::ignore_broken_pipes();
  init_host_logging();
  auto run = build_host_config(args);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->notice) print(*run->notice + "\n");
  print(start_banner(*run));

  auto runtime = rt::build_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  std::optional<ReloadSignal> reload;
  if (in_session()) {
    auto channel = rt::unbounded_channel<ReloadNotice>();
    reload.emplace(std::move(channel.receiver));
    // The access-code socket lives as long as the process; without an identity file
    // (legacy mode) there is nothing for it to change and the sender goes at once.
    if (const auto& path = run->config.identity_path) {
      std::thread(pipe_server_loop, std::move(channel.sender), *path, host_pipe_path(),
                  kPipeReadLimit)
          .detach();
    }
  }
  return (*runtime)->block_on(host_main_until_signal(std::move(run->config), std::move(reload)));
}

/// The run under the service starter: the configuration is built first (a first run
/// creates the identity here too), its notice goes to standard error.
[[nodiscard]] Result<void> run_service(const Args& args) {
  platform::ignore_broken_pipes();
  auto run = build_host_config(args);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->notice) std::cerr << *run->notice << "\n" << std::flush;
  return run_as_service(std::move(run->config), std::move(run->notice));
}

/// `install`: a `--password` is checked before anything is registered and applied to
/// host.json once, here; the service's stored arguments never carry it.
[[nodiscard]] Result<void> install(const Args& options, const std::vector<std::string>& args) {
  if (options.password) {
    if (auto valid = identity::check_access_code(*options.password); !valid) return valid;
  }
  std::vector<std::string> raw{"host"};
  raw.insert(raw.end(), args.begin() + 1, args.end());
  if (auto installed = install_service(raw, default_service_target(), std::cout); !installed) {
    return installed;
  }
  if (!options.password) return {};
  auto applied = build_host_config(options);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (applied->notice) print(*applied->notice + "\n");
  return {};
}

}  // namespace

Result<void> host_cli_run(std::vector<std::string> args) {
  auto parsed = parse_host_args(args);
  if (!parsed) std::exit(cli::emit(parsed.error()));
  const Args& options = *parsed;

  if (options.command) {
    // A subcommand sets up no logging: what the steps it shares with a run would log (the
    // firewall rules of `install`, for one) goes nowhere instead of onto the console.
    log::init(log::Console::None);
    return std::visit(
        [&](const auto& command) -> Result<void> {
          using C = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<C, HostCommand::Install>) {
            return install(options, args);
          } else if constexpr (std::is_same_v<C, HostCommand::Uninstall>) {
            return uninstall_service(default_service_target(), std::cout);
          } else if constexpr (std::is_same_v<C, HostCommand::Show>) {
            return show_identity(options, std::cout);
          } else {
            return change_access_code(options, command.password, std::cout, std::cerr);
          }
        },
        options.command->value);
  }
  if (options.service) return run_service(options);
  return run_foreground(options);
}

}  // namespace ov::host
