#pragma once
// `hold`: keeps one direct session open and reports whether and when the host revokes it
// (after its long-lived access code changed), a broken connection, or that nothing came.

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "controller/cli/cli_args.h"
#include "controller/cli/cmd_context.h"

namespace ov::controller {

/// Connects to --addr with the chosen credential (a failure with a saved token gets the
/// session hint), prints the connected line, then receives in rounds of at most
/// `ctx->hold_round` until SessionRevoked, a link error or --secs seconds; every one of
/// those ends is a success, reported by its own line. Errors: the store's and the
/// connection's.
asio::awaitable<Result<void>> run_hold(Args args, ControllerCommand::Hold command,
                                       CommandContext* ctx);

}  // namespace ov::controller
