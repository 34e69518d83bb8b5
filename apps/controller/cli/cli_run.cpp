/*
 * Parses first and exits with cli::emit's code on help or a bad argument, before logging starts.
 * Otherwise it starts stdout logging, builds the runtime and blocks on the subcommand.
 */
#include "controller/cli/cli_run.h"

#include <cstdlib>
#include <memory>

#include "cli/parse.h"
#include "controller/cli/cli_args.h"
#include "controller/cli/cmd_main.h"
#include "log/log.h"
#include "runtime/runtime.h"

namespace ov::controller {

Result<void> controller_cli_run(std::vector<std::string> args) {
  auto parsed = parse_controller_args(args);
  if (!parsed) std::exit(cli::emit(parsed.error()));
  log::init(log::Console::Stdout);
  auto runtime = rt::build_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  CommandContext ctx;
  // ctx lives on this frame until block_on returns, which covers the pointer the subcommands keep.
  return (*runtime)->block_on(controller_main_future(std::move(*parsed), &ctx));
}

}  // namespace ov::controller
