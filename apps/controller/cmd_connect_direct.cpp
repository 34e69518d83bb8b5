/*
 * Runs `connect-direct`. It chooses a credential from the session store, resolves the address from
 * --addr or by discovery, dials with the expected fingerprint, waits for the encrypted echo of the
 * message and prints it. The last step saves any granted session, and its result is the command's
 * result.
 */
#include "controller/cmd_connect_direct.h"

#include <fmt/format.h>

#include "controller/cmd_discover.h"
#include "controller/console_line.h"
#include "controller/credentials.h"
#include "controller/dial.h"

namespace ov::controller {

asio::awaitable<Result<void>> run_connect_direct(const Args& args,
                                                 const ControllerCommand::ConnectDirect& command,
                                                 CommandContext& ctx) {
  auto opened = open_session_store(args.sessions, args.no_session);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const CredentialOptions options{args.password, args.auth_token, args.token_pass};
  const CredentialChoice choice = choose_credential(*opened, options, command.device);

  // direct_address is given both --addr and the chosen credential text, because discovery needs
  // that credential.
  auto found =
      co_await direct_address(command.addr, choice.text, command.device, args.discovery_port, ctx);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const asio::ip::tcp::endpoint address = *found;

  // A Session-kind credential adds the "免密会话" mark to the connecting line.
  const bool saved_token = choice.kind == crypto::CredentialKind::Session;
  print_line(*ctx.out, fmt::format("直连 {}（设备 {}{}）...", endpoint_text(address), command.device,
                                   saved_token ? "，免密会话" : ""));
  // command.fp is passed to the dial as the fingerprint the host is expected to present.
  auto link = co_await dial_direct(address, choice.text, command.fp, command.device, ctx.handshake);
  if (!link) co_return std::unexpected(add_session_hint(choice, std::move(link.error())));

  // The reply is waited for up to ctx.echo_wait; its error is returned unchanged.
  auto reply = co_await wait_echo(*link, command.message, ctx.echo_wait);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  print_line(*ctx.out, fmt::format("收到加密回复: {}", *reply));

  co_return save_granted_session(*opened, command.device, *link, choice, *ctx.out);
}

}  // namespace ov::controller
