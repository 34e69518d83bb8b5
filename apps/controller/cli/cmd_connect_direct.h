#pragma once
// `connect-direct`: one authenticated, encrypted connection straight to a host's
// listener (found by LAN discovery when no --addr is given), one echo, and the session
// token the host granted saved for next time.

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "controller/cli/cli_args.h"
#include "controller/cli/cmd_context.h"

namespace ov::controller {

/// Runs the subcommand: store, credential, address, "直连 {addr}（设备 {id}[，免密会话]）...",
/// dial with the v2 handshake (a failure with a saved token gets the session hint), echo
/// of --message ("收到加密回复: {reply}"), then the save step. Errors: the failing step's.
asio::awaitable<Result<void>> run_connect_direct(Args args,
                                                 ControllerCommand::ConnectDirect command,
                                                 CommandContext* ctx);

}  // namespace ov::controller
