#pragma once
// The host role's command line: its definition (run options and subcommands) and the
// record a successful parse becomes. Parsing happens before anything else of the role:
// no log, no identity file, no runtime.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.h"
#include "cli/matches.h"
#include "cli/parse.h"
#include "host/direct/socket_address.h"

namespace ov::host {

/// The host's subcommand.
struct HostCommand {
  /// Register the host as the system service (starts at boot).
  struct Install {};
  /// Stop and remove the host service.
  struct Uninstall {};
  /// Print the identity (device id, access code, fingerprint, epoch).
  struct Show {};
  /// Change the long-lived access code.
  struct Passwd {
    /// The new code given after `passwd`; none: generate one.
    std::optional<std::string> password;
  };

  std::variant<Install, Uninstall, Show, Passwd> value;
};

/// The host's parsed command line: one field per run option, in option order, then the
/// subcommand. Run options mean the same before and after the subcommand name.
struct Args {
  std::optional<SocketAddress> gateway;
  bool direct = false;
  std::optional<std::uint32_t> device_id;
  std::optional<std::string> name;
  /// The run option `--password` (the long-lived access code); only before `passwd`.
  std::optional<std::string> password;
  /// Also answers to the hidden alias `--token-pass`.
  std::optional<std::string> legacy_shared_token;
  /// The identity file path exactly as typed; the default is applied where it is used.
  std::optional<std::string> config;
  std::uint16_t listen_port = 43120;
  std::uint16_t discovery_port = 43121;
  /// Kilobits per second.
  std::uint32_t bitrate = 5000;
  bool require_v2 = false;
  bool allow_legacy_relay = false;
  bool view_only = false;
  bool service = false;
  std::optional<HostCommand> command;
};

/// The host command "ov-host": about text, the fourteen run options (accepted before and
/// after the subcommand), then the subcommands from host_subcommands.
cli::Command build_host_command();

/// `command` with `install`, `uninstall`, `show` and `passwd` added, in that order.
cli::Command host_subcommands(cli::Command command);

/// The record of a parse the parser accepted: values converted, defaults applied,
/// `command` from host_command_from_matches when a subcommand was given. Errors (only if
/// a value that the parser accepted does not convert): the reason, as a usage message.
[[nodiscard]] std::expected<Args, std::string> host_args_from_matches(const cli::Matches& matches);

/// The subcommand `name` with its own matches; `passwd` carries its own `--password`.
/// Errors: a name that is not one of the four.
[[nodiscard]] std::expected<HostCommand, std::string> host_command_from_matches(
    std::string_view name, const cli::Matches& matches);

/// Builds the host command and parses `args` (program path first, then what followed the
/// role word). Result: the record, or the help or usage error to print with its exit code
/// (0 or 2); the caller prints it with cli::emit and ends the process with that code.
[[nodiscard]] std::expected<Args, cli::ParseStop> parse_host_args(
    std::span<const std::string> args);

}  // namespace ov::host
