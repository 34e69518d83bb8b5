#pragma once
// `connect-auto` and `stream-auto`: the console front of the managed connection. The road
// is chosen by the connection itself (a direct attempt first, the gateway bridge otherwise)
// and rebuilt when it fails; one credential text serves discovery, the gateway and the
// host, and the saved session tokens are neither read nor written.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "controller/cli/cli_args.h"
#include "controller/cli/cmd_context.h"

namespace ov::controller {

/// `connect-auto`: "连接设备 {id}（连接管理器：发现→直连→桥接降级）...", the managed
/// connection, "路径: {label}（会话 {id}）", then up to three echo rounds of `ctx->echo_round`
/// each, until a Text that contains --message arrives ("收到加密回复: {text}", and
/// "（会话经历过 {n} 次重建降级）" after rebuilds). Errors: the connection's, a failed send's
/// or receive's rebuild, "echo 三轮重发后仍未收到回复". `ctx` outlives the call.
asio::awaitable<Result<void>> run_connect_auto(Args args, ControllerCommand::ConnectAuto command,
                                               CommandContext* ctx);

/// `stream-auto`: "连接设备 {id} 并托管收流 {secs}s @ {fps}fps...", the managed connection,
/// "初始路径: {label}（会话 {id}）", then the stream for --secs over every rebuild (StreamStart
/// again and a new decoder after each), StreamStop, and the statistics block labelled by
/// stream_auto_label. Errors: the connection's, a failed rebuild's, the decoder's.
asio::awaitable<Result<void>> run_stream_auto(Args args, ControllerCommand::StreamAuto command,
                                              CommandContext* ctx);

/// The path label alone without rebuilds, else "P1 直连 → 降级 {label}（重建 {n} 次）".
std::string stream_auto_label(std::uint64_t rebuild_count, std::string_view path_label);

}  // namespace ov::controller
