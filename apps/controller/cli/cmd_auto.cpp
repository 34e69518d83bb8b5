/*
 * Console front of the managed connection. connect_with_fallback returns a ManagedSession whose
 * rebuild_count grows each time it rebuilds its link. connect-auto watches that counter to keep an
 * echo round alive across a rebuild. stream-auto watches it to restart the stream with a new
 * StreamStart, a fresh decoder and a fresh keyframe gate, while keeping its statistics. Both build
 * their ConnectConfig from Args through auto_config.
 */
#include "controller/cli/cmd_auto.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/peer_text.h"
#include "codec/h264_decoder.h"
#include "controller/cli/console_line.h"
#include "controller/cli/stream_stats_report.h"
#include "controller/connect/managed_session.h"
#include "controller/stream/stream_receive.h"
#include "link/message_kind_name.h"
#include "log/log.h"

namespace ov::controller {
namespace {

using Clock = std::chrono::steady_clock;
using session::SessionMessage;

/// The shortest wait of one turn of the managed stream loop.
constexpr Clock::duration kAutoStreamMinWait = std::chrono::milliseconds(200);
/// The wait while the gate skips to the next key frame: drain the backlog.
constexpr Clock::duration kAutoStreamSkipWait = std::chrono::milliseconds(2);
// Each round resends the same text and waits up to ctx->echo_round for it to come back.
constexpr int kEchoRounds = 3;

/// The one credential text of the managed commands: first present wins.
std::string auto_credential(const Args& args) {
  // Precedence is --password, then --auth-token, then --token-pass. token_pass is always set, so
  // some text is always returned.
  if (args.password) return *args.password;
  if (args.auth_token) return *args.auth_token;
  return args.token_pass;
}

ConnectConfig auto_config(const Args& args, std::uint32_t device,
                          const std::optional<asio::ip::tcp::endpoint>& direct_addr) {
  // expected_fp comes from Args::device_check, so the host must show the fingerprint given with
  // --device.
  ConnectConfig config = ConnectConfig::make(args.gateway, auto_credential(args), device);
  config.direct_addr = direct_addr;
  config.discovery_port = args.discovery_port;
  config.expected_fp = args.device_check;
  return config;
}

// Turns the decoder's own error into Error, so that callers can return it in a Result.
[[nodiscard]] Result<codec::H264Decoder> new_decoder() {
  auto decoder = codec::H264Decoder::create();
  if (!decoder) return std::unexpected(Error::from(decoder.error()));
  return std::move(*decoder);
}

}  // namespace

// For example, rebuild_count 0 with label "X" gives "X"; rebuild_count 2 gives the direct label,
// "→ 降级 X" and "（重建 2 次）". A nonzero count is always labelled as starting from the direct path.
std::string stream_auto_label(std::uint64_t rebuild_count, std::string_view path_label) {
  if (rebuild_count == 0) return std::string(path_label);
  return fmt::format("{} → 降级 {}（重建 {} 次）", kDirectPathLabel, path_label, rebuild_count);
}

asio::awaitable<Result<void>> run_connect_auto(Args args, ControllerCommand::ConnectAuto command,
                                               CommandContext* ctx) {
  const auto log = log::get("ov_controller");
  print_line(*ctx->out,
             fmt::format("连接设备 {}（连接管理器：发现→直连→桥接降级）...", command.device));
  auto managed = co_await connect_with_fallback(
      auto_config(args, command.device, command.direct_addr), ctx->connect_tools());
  if (!managed) co_return std::unexpected(std::move(managed.error()));
  ManagedSession& session = *managed;
  print_line(*ctx->out,
             fmt::format("路径: {}（会话 {}）", session.path_label(), session.link().session_id()));

  // Built once and resent unchanged each round, also onto a rebuilt link.
  const SessionMessage request(SessionMessage::Text{command.message});
  for (int round = 1; round <= kEchoRounds; ++round) {
    if (auto sent = co_await session.send(request); !sent) co_return sent;
    const auto round_start = Clock::now();
    for (;;) {
      // The round's deadline runs from its send, and each recv waits only for the remainder, so
      // messages that are skipped do not extend the round.
      const auto passed = Clock::now() - round_start;
      if (passed >= ctx->echo_round) {
        log->info("echo 第 {} 轮超时，重发...", round);
        break;
      }
      // Taken before recv so that a rebuild happening during the wait can be told apart from a
      // plain timeout.
      const std::uint64_t generation = session.rebuild_count();
      auto got = co_await session.recv(ctx->echo_round - passed);
      if (!got) co_return std::unexpected(std::move(got.error()));
      // An empty result means nothing arrived within the wait.
      if (!*got) {
        // A rebuild lost the text sent on the old link: the round runs out on the new one
        // and the next round sends it there.
        if (session.rebuild_count() != generation) continue;
        log->info("echo 第 {} 轮超时，重发...", round);
        break;
      }
      // Messages other than Text are skipped without ending the round.
      const auto* text = std::get_if<SessionMessage::Text>(&(**got).value);
      if (text == nullptr) {
        log->info("等待 echo 期间收到 {}，跳过", link::message_kind_name(**got));
        continue;
      }
      // A substring test, so a reply that wraps the sent text counts as the echo.
      if (text->text.find(command.message) == std::string::npos) {
        log->info("收到不匹配文本（第 {} 轮）：{}，继续等待", round,
                  printable_peer_text(text->text));
        continue;
      }
      print_line(*ctx->out, fmt::format("收到加密回复: {}", printable_peer_text(text->text)));
      if (session.rebuild_count() != 0) {
        print_line(*ctx->out, fmt::format("（会话经历过 {} 次重建降级）", session.rebuild_count()));
      }
      co_return Result<void>();
    }
  }
  // Reached only after all three rounds have timed out.
  co_return std::unexpected(Error("echo 三轮重发后仍未收到回复", Fault::Peer));
}

asio::awaitable<Result<void>> run_stream_auto(Args args, ControllerCommand::StreamAuto command,
                                              CommandContext* ctx) {
  const auto log = log::get("ov_controller");
  print_line(*ctx->out, fmt::format("连接设备 {} 并托管收流 {}s @ {}fps...", command.device,
                                    command.secs, static_cast<unsigned>(command.fps)));
  auto managed = co_await connect_with_fallback(
      auto_config(args, command.device, command.direct_addr), ctx->connect_tools());
  if (!managed) co_return std::unexpected(std::move(managed.error()));
  ManagedSession& session = *managed;
  print_line(*ctx->out, fmt::format("初始路径: {}（会话 {}）", session.path_label(),
                                    session.link().session_id()));

  // The same request is resent after every rebuild.
  const SessionMessage start_request(SessionMessage::StreamStart{command.fps, 1});
  if (auto sent = co_await session.send(start_request); !sent) co_return sent;
  auto decoder = new_decoder();
  if (!decoder) co_return std::unexpected(std::move(decoder.error()));

  StreamStats stats;
  KeyframeGate gate;
  const auto discard = [](StreamEvent) {};
  const StreamEventConsumer consume(discard);
  // The baseline is taken after connecting, so the first turn does not resend StreamStart.
  std::uint64_t generation = session.rebuild_count();
  const Clock::duration duration = run_duration(command.secs);
  const auto start = Clock::now();
  while (Clock::now() - start < duration) {
    // The new link's stream restarts from scratch: the gate waits for a key frame again and the
    // old decoder's state is dropped, but stats carry on across rebuilds.
    if (session.rebuild_count() != generation) {
      generation = session.rebuild_count();
      log->info("会话已重建（gen={}），重发 StreamStart", generation);
      if (auto sent = co_await session.send(start_request); !sent) co_return sent;
      gate = KeyframeGate{};
      decoder = new_decoder();
      if (!decoder) co_return std::unexpected(std::move(decoder.error()));
    }
    // For example, with 3 s left the wait is 3 s; with 50 ms left it is raised to 200 ms, so the
    // loop can overrun --secs by up to that amount. While the gate skips to a key frame, the wait
    // drops to 2 ms.
    const Clock::duration left =
        std::max(duration - (Clock::now() - start), Clock::duration::zero());
    Clock::duration wait = std::max(left, kAutoStreamMinWait);
    if (gate.skip_until_keyframe) wait = std::min(wait, kAutoStreamSkipWait);
    const auto wait_start = Clock::now();
    auto got = co_await session.recv(wait);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // A timeout loops back so that the clock and the rebuild counter are checked again.
    if (!*got) continue;
    // Only waits that actually delivered a message are recorded in the gate.
    gate.record_wait(Clock::now() - wait_start);
    // A true result ends the stream before --secs is up.
    if (handle_stream_message(std::move(**got), *decoder, stats, gate, consume)) break;
  }

  // Measured here, so an early break gives the real elapsed time.
  stats.elapsed = Clock::now() - start;
  const SessionMessage stop_request(SessionMessage::StreamStop{});
  (void)co_await session.send(stop_request);  // the host stops when the link closes anyway
  print_stream_stats(stats, stream_auto_label(session.rebuild_count(), session.path_label()),
                     *ctx->out);
  print_stream_end_note(stats, *ctx->out);
  co_return Result<void>();
}

}  // namespace ov::controller
