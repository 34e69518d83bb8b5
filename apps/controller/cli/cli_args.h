#pragma once
// The controller role's command line: the command "ov-controller" with its seven options
// (written before the subcommand name or after it, where a subcommand's own option of the
// same name wins: `login --password`), its ten subcommands with their options, and the
// record a successful parse becomes. `--device` takes the device id alone or in its display
// form ("1101113233-10EBAD", as the host prints it). Parsing happens before logging and the
// runtime.

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/command.h"
#include "cli/matches.h"
#include "cli/parse.h"
#include "crypto/credential.h"

namespace ov::controller {

/// The built-in pass phrase, the default of `--token-pass` (the gateway's default too).
inline constexpr std::string_view kDefaultTokenPass = crypto::kDefaultTokenPass;

/// The chosen subcommand; each variant holds its own options in option order.
struct ControllerCommand {
  struct Login {
    std::string user;
    /// The user's sign-in password at the gateway (not the host's access code).
    std::string password;
  };
  struct List {};
  struct Discover {
    std::uint64_t wait_ms = 1500;
  };
  struct Connect {
    std::uint32_t device = 0;
    std::string message;
  };
  struct ConnectDirect {
    std::optional<asio::ip::tcp::endpoint> addr;
    std::uint32_t device = 0;
    /// --fp, else the check part of --device.
    std::optional<std::string> fp;
    std::string message;
  };
  struct Hold {
    asio::ip::tcp::endpoint addr;
    std::uint32_t device = 0;
    std::uint64_t secs = 25;
  };
  struct Stream {
    std::uint32_t device = 0;
    std::uint8_t fps = 30;
    std::uint64_t secs = 10;
  };
  struct StreamDirect {
    std::optional<asio::ip::tcp::endpoint> addr;
    std::uint32_t device = 0;
    std::uint8_t fps = 30;
    std::uint64_t secs = 10;
  };
  struct ConnectAuto {
    std::uint32_t device = 0;
    std::optional<asio::ip::tcp::endpoint> direct_addr;
    std::string message;
  };
  struct StreamAuto {
    std::uint32_t device = 0;
    std::optional<asio::ip::tcp::endpoint> direct_addr;
    std::uint8_t fps = 30;
    std::uint64_t secs = 10;
  };

  std::variant<Login, List, Discover, Connect, ConnectDirect, Hold, Stream, StreamDirect,
               ConnectAuto, StreamAuto>
      value;
};

/// The controller's parsed command line.
struct Args {
  /// Default 127.0.0.1:42117.
  asio::ip::tcp::endpoint gateway;
  /// Always set: the given text or kDefaultTokenPass.
  std::string token_pass;
  std::optional<std::string> auth_token;
  /// The host's access code.
  std::optional<std::string> password;
  std::optional<std::filesystem::path> sessions;
  bool no_session = false;
  std::uint16_t discovery_port = 43121;
  ControllerCommand command;
  /// The check part of the subcommand's --device (its display form), upper case: the
  /// fingerprint the host must show in the handshake. None when only the number was given.
  std::optional<std::string> device_check;
};

/// The command "ov-controller" with its options and subcommands; a subcommand is
/// required and an empty argument list shows the help (as an error).
cli::Command build_controller_command();

/// The record of a parse the parser accepted, read field by field, then the subcommand.
/// Errors (only if the matches lack what the definition guarantees): the reason, as a
/// usage message.
[[nodiscard]] std::expected<Args, std::string> controller_args_from_matches(
    const cli::Matches& matches);

/// Builds the command and parses `args` (program path first, then what followed the role
/// word). Result: the record, or the help or usage error to print with its exit code (0 or
/// 2); the caller prints it with cli::emit and ends the process with that code.
[[nodiscard]] std::expected<Args, cli::ParseStop> parse_controller_args(
    std::span<const std::string> args);

}  // namespace ov::controller
