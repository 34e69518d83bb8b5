#pragma once
// The controller role's main task: one branch per subcommand.

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "controller/cli/cli_args.h"
#include "controller/cli/cmd_context.h"

namespace ov::controller {

/// Runs the chosen subcommand with `args` (taken over). Errors: the subcommand's.
asio::awaitable<Result<void>> controller_main_future(Args args, CommandContext* ctx);

}  // namespace ov::controller
