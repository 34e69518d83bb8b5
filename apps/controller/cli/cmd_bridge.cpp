/*
 * Both commands follow the same steps. choose_for_device picks the host credential from the
 * session store, and bridge_attach goes through the gateway with a separate gateway token. The
 * command then echoes or streams, and save_granted_session stores any session the host granted.
 */
#include "controller/cli/cmd_bridge.h"

#include <fmt/format.h>

#include "base/peer_text.h"
#include "controller/cli/cmd_discover.h"
#include "controller/cli/console_line.h"
#include "controller/cli/stream_stats_report.h"
#include "controller/connect/bridge_attach.h"
#include "controller/store/credentials.h"
#include "controller/stream/stream_receive.h"

namespace ov::controller {
namespace {

/// The gateway never receives the host's access code: only the user token or the pass phrase.
std::string gateway_token(const Args& args) {
  // token_pass is always set, so a token is always sent.
  return args.auth_token ? *args.auth_token : args.token_pass;
}

}  // namespace

asio::awaitable<Result<void>> run_connect(Args args, ControllerCommand::Connect command,
                                          CommandContext* ctx) {
  auto target = choose_for_device(args, command.device);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const CredentialChoice& choice = target->choice;

  print_line(*ctx->out, fmt::format("连接设备 {}（网关桥接）...", command.device));
  auto link = co_await bridge_attach(args.gateway, gateway_token(args), choice.text, command.device,
                                     ctx->bridge_timing(), args.device_check);
  // When the chosen credential was a saved session token, the error gains the session hint.
  if (!link) co_return std::unexpected(add_session_hint(choice, std::move(link.error())));

  auto reply = co_await wait_echo(&*link, std::move(command.message), ctx->echo_wait);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  print_line(*ctx->out, fmt::format("收到加密回复: {}", printable_peer_text(*reply)));

  // The save runs only after the echo succeeds, and its result becomes the command's.
  co_return save_granted_session(target->opened, command.device, *link, choice, *ctx->out);
}

asio::awaitable<Result<void>> run_stream(Args args, ControllerCommand::Stream command,
                                         CommandContext* ctx) {
  auto target = choose_for_device(args, command.device);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const CredentialChoice& choice = target->choice;

  print_line(*ctx->out, fmt::format("连接设备 {}（网关桥接）并收流 {}s @ {}fps...", command.device,
                                    command.secs, static_cast<unsigned>(command.fps)));
  auto link = co_await bridge_attach(args.gateway, gateway_token(args), choice.text, command.device,
                                     ctx->bridge_timing(), args.device_check);
  if (!link) co_return std::unexpected(add_session_hint(choice, std::move(link.error())));

  // receive_stream runs for --secs, passed through run_duration's cap.
  auto stats = co_await receive_stream(&*link, run_duration(command.secs), command.fps);
  if (!stats) co_return std::unexpected(std::move(stats.error()));
  print_stream_stats(*stats, "网关桥接", *ctx->out);

  auto saved = save_granted_session(target->opened, command.device, *link, choice, *ctx->out);
  // The statistics are already printed; the end note follows only if the save step succeeded.
  if (saved) print_stream_end_note(*stats, *ctx->out);
  co_return saved;
}

}  // namespace ov::controller
