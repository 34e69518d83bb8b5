#include "controller/cli/cmd_main.h"

#include <variant>

#include "controller/cli/cmd_auto.h"
#include "controller/cli/cmd_bridge.h"
#include "controller/cli/cmd_connect_direct.h"
#include "controller/cli/cmd_discover.h"
#include "controller/cli/cmd_gateway.h"
#include "controller/cli/cmd_hold.h"
#include "controller/cli/cmd_stream_direct.h"

namespace ov::controller {

asio::awaitable<Result<void>> controller_main_future(Args args, CommandContext* ctx) {
  using Cmd = ControllerCommand;
  auto& command = args.command.value;
  if (auto* login = std::get_if<Cmd::Login>(&command)) {
    Cmd::Login own = std::move(*login);
    co_return co_await run_login(std::move(args), std::move(own), ctx);
  }
  if (std::holds_alternative<Cmd::List>(command)) co_return co_await run_list(std::move(args), ctx);
  if (const auto* discover = std::get_if<Cmd::Discover>(&command)) {
    co_return co_await run_discover(args, discover->wait_ms, ctx);
  }
  if (const auto* connect = std::get_if<Cmd::Connect>(&command)) {
    Cmd::Connect own = *connect;
    co_return co_await run_connect(std::move(args), std::move(own), ctx);
  }
  if (const auto* direct = std::get_if<Cmd::ConnectDirect>(&command)) {
    co_return co_await run_connect_direct(args, *direct, ctx);
  }
  if (const auto* hold = std::get_if<Cmd::Hold>(&command)) {
    co_return co_await run_hold(args, *hold, ctx);
  }
  if (const auto* stream = std::get_if<Cmd::Stream>(&command)) {
    const Cmd::Stream own = *stream;
    co_return co_await run_stream(std::move(args), own, ctx);
  }
  if (const auto* stream = std::get_if<Cmd::StreamDirect>(&command)) {
    co_return co_await run_stream_direct(args, *stream, ctx);
  }
  if (const auto* automatic = std::get_if<Cmd::ConnectAuto>(&command)) {
    Cmd::ConnectAuto own = *automatic;
    co_return co_await run_connect_auto(std::move(args), std::move(own), ctx);
  }
  const Cmd::StreamAuto own = std::get<Cmd::StreamAuto>(command);
  co_return co_await run_stream_auto(std::move(args), own, ctx);
}

}  // namespace ov::controller
