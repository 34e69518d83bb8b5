/*
 * Runs `stream-direct`. direct_target supplies the store, the credential and the address; then the
 * coroutine dials, receives the stream for --secs seconds and prints statistics. The save of a
 * granted token comes after the statistics, so a save failure still leaves the block printed. The
 * end note appears only when the save succeeded.
 */
#include "controller/cli/cmd_stream_direct.h"

#include <fmt/format.h>

#include <chrono>

#include "controller/cli/cmd_discover.h"
#include "controller/cli/console_line.h"
#include "controller/cli/stream_stats_report.h"
#include "controller/connect/dial.h"
#include "controller/store/credentials.h"
#include "controller/stream/stream_receive.h"

namespace ov::controller {

asio::awaitable<Result<void>> run_stream_direct(Args args, ControllerCommand::StreamDirect command,
                                                CommandContext* ctx) {
  auto target = co_await direct_target(args, command.addr, command.device, ctx);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // These are references into `target`, which lives until the coroutine returns.
  const CredentialChoice& choice = target->choice;
  const asio::ip::tcp::endpoint& address = target->address;

  print_line(*ctx->out,
             fmt::format("直连 {}（设备 {}{}）并收流 {}s @ {}fps...", endpoint_text(address),
                         command.device, target->saved_token() ? "，免密会话" : "", command.secs,
                         static_cast<unsigned>(command.fps)));
  auto link =
      co_await dial_direct(address, choice.text, args.device_check, command.device, ctx->handshake);
  if (!link) co_return std::unexpected(add_session_hint(choice, std::move(link.error())));

  // receive_stream's duration comes from run_duration(--secs); its error ends the command before
  // anything is printed.
  auto stats = co_await receive_stream(&*link, run_duration(command.secs), command.fps);
  if (!stats) co_return std::unexpected(std::move(stats.error()));
  print_stream_stats(*stats, "P1 直连", *ctx->out);

  // The save step's result becomes the command's result; the end note is skipped when saving
  // failed.
  auto saved = save_granted_session(target->opened, command.device, *link, choice, *ctx->out);
  if (saved) print_stream_end_note(*stats, *ctx->out);
  co_return saved;
}

}  // namespace ov::controller
