#pragma once
// The gateway role's command line: the command "ov-gateway" with its three options, its
// ten administrative subcommands with their options, and the record a successful parse
// becomes. Parsing happens before logging and before any runtime.

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/command.h"
#include "cli/matches.h"
#include "cli/parse.h"

namespace ov::gateway {

/// The database an administrative subcommand uses when `--db` is not given (resolved
/// against the working directory).
inline constexpr std::string_view kDefaultAdminDb = "ov-gateway.db";

/// The chosen administrative subcommand; each variant holds its options in option order.
struct AdminCommand {
  struct UserAdd {
    std::string name;
    std::string password;
    /// The parser's default is "operator"; the store checks it.
    std::string role;
  };
  struct UserList {};
  struct UserDisable {
    std::int64_t user_id = 0;
    /// Enable instead of disable.
    bool enable = false;
  };
  struct UserPasswd {
    std::int64_t user_id = 0;
    std::string password;
  };
  struct GroupAdd {
    std::string name;
  };
  struct GroupList {};
  struct GroupSet {
    /// Typed alone or in the form the host prints ("978647331-218A9D"); the check part is
    /// the host's to check and is not kept.
    std::uint32_t device_id = 0;
    std::string group;
  };
  struct Grant {
    std::string user;
    std::string group;
    /// Any integer parses; only 1 and 2 pass run_admin_command.
    std::int64_t level = 1;
  };
  struct Audit {
    /// Negative: every event.
    std::int64_t limit = 50;
  };
  struct Sessions {
    /// Negative: every record.
    std::int64_t limit = 20;
  };

  std::variant<UserAdd, UserList, UserDisable, UserPasswd, GroupAdd, GroupList, GroupSet, Grant,
               Audit, Sessions>
      value;
};

/// The gateway's parsed command line.
struct Args {
  /// Where the server listens; default 0.0.0.0:42117. Subcommands ignore it.
  asio::ip::tcp::endpoint bind;
  /// The shared pass phrase (or 64 hex digits); always set, default
  /// crypto::kDefaultTokenPass. Subcommands ignore it.
  std::string token_pass;
  /// The database file exactly as typed; absent: the server keeps no store, a subcommand
  /// uses kDefaultAdminDb.
  std::optional<std::string> db;
  /// Absent: run the server.
  std::optional<AdminCommand> command;
};

/// The command "ov-gateway" ("Vantorra 中继"): `--bind`, `--token-pass` (before the
/// subcommand name only), the global `--db`, and the ten subcommands in help order.
cli::Command build_gateway_command();

/// The record of a parse the parser accepted. Errors (only if the matches lack what the
/// definition guarantees): the reason, as a usage message.
[[nodiscard]] std::expected<Args, std::string> gateway_args_from_matches(
    const cli::Matches& matches);

/// Builds the command and parses `args` (program path first, then what followed the role
/// word). Result: the record, or the help or usage error to print with its exit code (0 or
/// 2); the caller prints it with cli::emit and ends the process with that code.
[[nodiscard]] std::expected<Args, cli::ParseStop> parse_gateway_args(
    std::span<const std::string> args);

}  // namespace ov::gateway
