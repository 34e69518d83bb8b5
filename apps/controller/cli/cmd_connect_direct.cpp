/*
 * direct_target resolves the credential and the address, using discovery when --addr is absent.
 * dial_direct then runs the handshake, checking the host against command.fp. One echo follows, and
 * any granted session is saved last.
 */
#include "controller/cli/cmd_connect_direct.h"

#include <fmt/format.h>

#include "base/peer_text.h"
#include "controller/cli/cmd_discover.h"
#include "controller/cli/console_line.h"
#include "controller/connect/dial.h"
#include "controller/store/credentials.h"

namespace ov::controller {

asio::awaitable<Result<void>> run_connect_direct(Args args,
                                                 ControllerCommand::ConnectDirect command,
                                                 CommandContext* ctx) {
  auto target = co_await direct_target(args, command.addr, command.device, ctx);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const CredentialChoice& choice = target->choice;
  const asio::ip::tcp::endpoint& address = target->address;

  print_line(*ctx->out, fmt::format("直连 {}（设备 {}{}）...", endpoint_text(address),
                                    command.device, target->saved_token() ? "，免密会话" : ""));
  auto link =
      co_await dial_direct(address, choice.text, command.fp, command.device, ctx->handshake);
  if (!link) co_return std::unexpected(add_session_hint(choice, std::move(link.error())));

  auto reply = co_await wait_echo(&*link, std::move(command.message), ctx->echo_wait);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  print_line(*ctx->out, fmt::format("收到加密回复: {}", printable_peer_text(*reply)));

  co_return save_granted_session(target->opened, command.device, *link, choice, *ctx->out);
}

}  // namespace ov::controller
