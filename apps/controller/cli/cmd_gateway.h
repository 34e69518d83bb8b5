#pragma once
// `login` and `list`: the controller's two short conversations with the gateway, signing a
// user in for a token and printing the devices a credential may see.

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "base/error.h"
#include "controller/cli/cli_args.h"
#include "controller/cli/cmd_context.h"
#include "protocol/gateway_payloads.h"

namespace ov::controller {

/// `login`: prints "登录 {user}@{gateway} ...", signs in, then prints the token and how to pass
/// it on. Errors: gateway_login's, unchanged. `ctx` is the caller's and outlives the call.
asio::awaitable<Result<void>> run_login(Args args, ControllerCommand::Login command,
                                        CommandContext* ctx);

/// `list`: fetches the device list with --auth-token, else --token-pass, and prints
/// "（无在线设备）" or the table. Errors: fetch_device_list's, unchanged. `ctx` as run_login.
asio::awaitable<Result<void>> run_list(Args args, CommandContext* ctx);

/// The table of `list`: a header line and one line per entry, columns padded by
/// characters (a longer value is printed whole), the gateway's texts made printable.
std::string device_table(const std::vector<protocol::DeviceListEntry>& entries);

}  // namespace ov::controller
