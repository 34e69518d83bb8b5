/*
 * Dispatches the controller's parsed subcommand. Four variant alternatives (discover,
 * connect-direct, hold and stream-direct) are matched with get_if and awaited. Every other
 * alternative is named through later_name and fails with the "unavailable" error.
 */
#include "controller/cli/cmd_main.h"

#include <fmt/format.h>

#include <string_view>
#include <type_traits>
#include <variant>

#include "controller/cli/cmd_connect_direct.h"
#include "controller/cli/cmd_discover.h"
#include "controller/cli/cmd_hold.h"
#include "controller/cli/cmd_stream_direct.h"

namespace ov::controller {
namespace {

// Reported with Fault::Peer and the command's name in front of the message.
Error unavailable(std::string_view name) {
  return Error(fmt::format("{}：此版本暂不可用（尚未提供该功能）", name), Fault::Peer);
}

// Maps each not-yet-runnable command type to its console name at compile time. Any other type,
// including the four handled ones, yields an empty view.
template <class C>
constexpr std::string_view later_name() {
  using Cmd = ControllerCommand;
  if constexpr (std::is_same_v<C, Cmd::Login>) return "login";
  else if constexpr (std::is_same_v<C, Cmd::List>) return "list";
  else if constexpr (std::is_same_v<C, Cmd::Connect>) return "connect";
  else if constexpr (std::is_same_v<C, Cmd::Stream>) return "stream";
  else if constexpr (std::is_same_v<C, Cmd::ConnectAuto>) return "connect-auto";
  else if constexpr (std::is_same_v<C, Cmd::StreamAuto>) return "stream-auto";
  else return {};
}

}  // namespace

asio::awaitable<Result<void>> controller_main_future(Args args, CommandContext* ctx) {
  using Cmd = ControllerCommand;
  // Each branch returns the subcommand's own result unchanged; the order of the checks does not
  // matter, since the variant holds exactly one alternative.
  if (const auto* discover = std::get_if<Cmd::Discover>(&args.command.value)) {
    co_return co_await run_discover(args, discover->wait_ms, ctx);
  }
  if (const auto* direct = std::get_if<Cmd::ConnectDirect>(&args.command.value)) {
    co_return co_await run_connect_direct(args, *direct, ctx);
  }
  if (const auto* hold = std::get_if<Cmd::Hold>(&args.command.value)) {
    co_return co_await run_hold(args, *hold, ctx);
  }
  if (const auto* stream = std::get_if<Cmd::StreamDirect>(&args.command.value)) {
    co_return co_await run_stream_direct(args, *stream, ctx);
  }
  // std::visit covers every alternative, but only the not-yet-runnable ones reach this point.
  const std::string_view name = std::visit(
      [](const auto& command) { return later_name<std::decay_t<decltype(command)>>(); },
      args.command.value);
  co_return std::unexpected(unavailable(name));
}

}  // namespace ov::controller
