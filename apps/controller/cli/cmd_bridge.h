#pragma once
// `connect` and `stream`: the gateway bridge road to one host ("网关桥接"), with the
// credential chosen from the saved session tokens and a granted token saved afterwards,
// as on the direct road.

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "controller/cli/cli_args.h"
#include "controller/cli/cmd_context.h"

namespace ov::controller {

/// `connect`: store, credential, "连接设备 {id}（网关桥接）...", bridge_attach with the gateway
/// token (--auth-token, else --token-pass) and the chosen host credential (a failure with a
/// saved token gets the session hint), echo of --message ("收到加密回复: {reply}"), then the
/// save step. Errors: the failing step's. `ctx` is the caller's and outlives the call.
asio::awaitable<Result<void>> run_connect(Args args, ControllerCommand::Connect command,
                                          CommandContext* ctx);

/// `stream`: as `connect` up to the attach ("连接设备 {id}（网关桥接）并收流 {secs}s @
/// {fps}fps..."), then receive_stream for --secs, the statistics block labelled "网关桥接",
/// and the save step. Errors: the failing step's (no statistics then).
asio::awaitable<Result<void>> run_stream(Args args, ControllerCommand::Stream command,
                                         CommandContext* ctx);

}  // namespace ov::controller
