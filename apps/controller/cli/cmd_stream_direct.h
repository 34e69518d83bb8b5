#pragma once
// `stream-direct`: the console test of the video path over a direct connection to a
// host's listener (found by LAN discovery when no --addr is given): receive and decode
// the screen stream for --secs seconds, print the statistics block, save a granted token.

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "controller/cli/cli_args.h"
#include "controller/cli/cmd_context.h"

namespace ov::controller {

/// Runs the subcommand: store, credential, address, "直连 {addr}（设备 {id}[，免密会话]）并收流
/// {secs}s @ {fps}fps...", connection with the v2 handshake (a failure with a saved token
/// gets the session hint), receive_stream, the block labelled "P1 直连", then the save
/// step. Errors: the failing step's; a failed save comes after the block.
asio::awaitable<Result<void>> run_stream_direct(Args args, ControllerCommand::StreamDirect command,
                                                CommandContext* ctx);

}  // namespace ov::controller
