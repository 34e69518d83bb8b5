#pragma once
// LAN discovery from the console: the `discover` subcommand's table, and the address
// lookup of the direct commands when they are given no --addr.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "controller/cli/cli_args.h"
#include "controller/cli/cmd_context.h"
#include "controller/store/credentials.h"

namespace ov::controller {

/// How long the direct commands listen for discovery replies.
inline constexpr std::uint64_t kResolveWaitMs = 1500;

/// `discover`: one round with --password, else --auth-token, else --token-pass, for
/// `wait_ms` ms at --discovery-port; prints "（未发现设备）" or the table. Errors: the
/// round's, unchanged.
asio::awaitable<Result<void>> run_discover(Args args, std::uint64_t wait_ms, CommandContext* ctx);

/// The table of found devices: a header line, then one line per device (ID, name, direct
/// address, capability word, reply source), columns padded by characters.
std::string discover_table(const std::vector<DiscoveredDevice>& devices);

/// Prints "未指定 --addr，UDP 发现设备 {id} ..." and runs a 1500 ms round with
/// `credential`; the first reply of `device_id` gives its direct address. Errors: the
/// round's, unchanged; "发现列表中没有设备 {id}（被控端在线？发现端口对？）" when it did not
/// answer.
asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve_addr_by_discovery(std::string credential,
                                                                           std::uint32_t device_id,
                                                                           std::uint16_t port,
                                                                           CommandContext* ctx);

/// The session store of a connecting command and the host credential it chose from it.
struct ChosenCredential {
  OpenedStore opened;
  CredentialChoice choice;
};

/// Opens the store of --sessions (--no-session) and chooses the credential for `device_id`
/// from --password, the saved token, --auth-token and --token-pass. Errors: the store's.
[[nodiscard]] Result<ChosenCredential> choose_for_device(const Args& args, std::uint32_t device_id);

/// Where a direct command connects and with what: the session store, the credential chosen
/// for `device_id` and the host's address (`addr`, else LAN discovery with that credential).
struct DirectTarget {
  OpenedStore opened;
  CredentialChoice choice;
  asio::ip::tcp::endpoint address;
  /// The credential is a saved session token ("，免密会话" in the console line).
  bool saved_token() const { return choice.kind == crypto::CredentialKind::Session; }
};

/// The opening steps of `connect-direct` and `stream-direct`. Errors: the store's, or the
/// discovery's (resolve_addr_by_discovery), unchanged.
asio::awaitable<Result<DirectTarget>> direct_target(Args args,
                                                    std::optional<asio::ip::tcp::endpoint> addr,
                                                    std::uint32_t device_id, CommandContext* ctx);

}  // namespace ov::controller
