#include "gateway/server/gateway_cli_run.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "cli/parse.h"
#include "crypto/credential.h"
#include "gateway/cli/admin.h"
#include "gateway/cli/cli_args.h"
#include "gateway/cli/logging.h"
#include "gateway/server/gateway_server.h"
#include "gateway/store/store.h"
#include "log/log.h"
#include "platform/process/broken_pipes.h"
#include "runtime/runtime.h"

namespace ov::gateway {

Result<void> gateway_cli_run(std::vector<std::string> args) {
  auto parsed = parse_gateway_args(args);
  if (!parsed) std::exit(cli::emit(parsed.error()));
  if (parsed->command) {
    // A subcommand has no console log: the store's warnings (a failed audit row, a readable
    // database file) are not shown, only its printed lines and its error.
    log::init(log::Console::None);
    return run_admin_command(*parsed, std::cout);
  }

  // The server, unlike the subcommands, runs on: a closed standard output (or a relay's peer
  // gone) fails the write instead of ending the process.
  platform::ignore_broken_pipes();
  init_gateway_logging();
  GatewaySetup setup = gateway_setup(parsed->token_pass, nullptr);
  setup.builtin_pass_phrase = parsed->token_pass == crypto::kDefaultTokenPass;
  if (parsed->db) {
    auto store = Store::open(*parsed->db);
    if (!store) return std::unexpected(std::move(store.error()));
    std::cout << fmt::format("管理面已启用：{}\n", *parsed->db) << std::flush;
    setup.store = std::make_shared<const Store>(std::move(*store));
  }

  auto runtime = rt::build_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return (*runtime)->block_on(gateway_main_future(parsed->bind, std::move(setup)));
}

}  // namespace ov::gateway
