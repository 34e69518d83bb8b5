/*
 * Runs `hold`. It chooses a credential from the session store, dials the host directly, then waits
 * for messages in bounded rounds until SessionRevoked, a link error or the --secs deadline. Every
 * one of those three ends returns success. Only a store or dial failure, or a failed save step,
 * becomes an error.
 */
#include "controller/cli/cmd_hold.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/peer_text.h"
#include "controller/cli/console_line.h"
#include "controller/connect/dial.h"
#include "controller/store/credentials.h"
#include "link/message_kind_name.h"

namespace ov::controller {

asio::awaitable<Result<void>> run_hold(Args args, ControllerCommand::Hold command,
                                       CommandContext* ctx) {
  using Clock = std::chrono::steady_clock;
  auto opened = open_session_store(args.sessions, args.no_session);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const CredentialOptions options{args.password, args.auth_token, args.token_pass};
  // The credential is chosen per device from the store and the command-line options before
  // dialing.
  const CredentialChoice choice = choose_credential(*opened, options, command.device);

  print_line(*ctx->out, fmt::format("保持直连会话 {}（设备 {}，最多 {}s），等待 SessionRevoked...",
                                    endpoint_text(command.addr), command.device, command.secs));
  auto link = co_await dial_direct(command.addr, choice.text, args.device_check, command.device,
                                   ctx->handshake);
  // add_session_hint attaches the session hint to a dial failure; whether a hint is added depends
  // on the choice.
  if (!link) co_return std::unexpected(add_session_hint(choice, std::move(link.error())));
  print_line(*ctx->out, fmt::format("已连接（凭据型：{}）。保持中...",
                                    crypto::credential_kind_name(choice.kind)));
  // No grant has arrived yet at this point, so this stores nothing; a token that comes
  // during the hold is dropped with the link (the hold is a diagnostic, not a login).
  if (auto saved = save_granted_session(*opened, command.device, *link, choice, *ctx->out);
      !saved) {
    co_return saved;
  }

  // The deadline is measured on the steady clock, so wall-clock changes do not shorten or stretch
  // the hold.
  const auto start = Clock::now();
  const auto limit = run_duration(command.secs);
  for (;;) {
    const auto elapsed = Clock::now() - start;
    if (elapsed >= limit) {
      print_line(*ctx->out, fmt::format("保持结束：{}s 内未收到 SessionRevoked", command.secs));
      break;
    }
    // Each round waits for whichever is shorter, the time left or ctx->hold_round. With secs=10,
    // 9.2 s elapsed and a 1 s hold_round, the last round waits 0.8 s, so the hold never runs past
    // its limit.
    const auto round = std::min<Clock::duration>(limit - elapsed, ctx->hold_round);
    auto got = co_await recv_message(&*link, round);
    // A receive error ends the hold as a success, on the view that the peer closed the session.
    if (!got) {
      print_line(*ctx->out,
                 fmt::format("连接中断：{}（对端已关闭，视为会话终止）", got.error().chain()));
      break;
    }
    // An empty result means the round passed without a message; the loop goes back to the deadline
    // check.
    if (!*got) continue;
    const session::SessionMessage& message = **got;
    if (const auto* revoked =
            std::get_if<session::SessionMessage::SessionRevoked>(&message.value)) {
      print_line(*ctx->out,
                 fmt::format("收到 SessionRevoked：{}", printable_peer_text(revoked->reason)));
      break;
    }
    // Any message other than SessionRevoked is printed by its kind name, and waiting continues.
    print_line(*ctx->out, fmt::format("会话消息：{}，继续等待", link::message_kind_name(message)));
  }
  co_return Result<void>();
}

}  // namespace ov::controller
