#pragma once
// The controller role's main task: one branch per subcommand.

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "controller/cli/cli_args.h"
#include "controller/cli/cmd_context.h"

namespace ov::controller {

/// Runs the chosen subcommand with `args` (taken over). `discover`, `connect-direct`,
/// `hold` and `stream-direct` run; the subcommands whose machinery is not in this version
/// fail with "{name}：此版本暂不可用（尚未提供该功能）". Errors: the subcommand's.
asio::awaitable<Result<void>> controller_main_future(Args args, CommandContext* ctx);

}  // namespace ov::controller
