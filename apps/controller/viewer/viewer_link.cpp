#include "controller/viewer/viewer_link.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <array>
#include <random>
#include <string_view>
#include <type_traits>
#include <utility>

#include "log/log.h"

namespace ov::controller {

namespace {

using asio::experimental::awaitable_operators::operator||;
using session::InputEvent;
using session::SessionMessage;

constexpr std::array<std::string_view, 4> kQualityLabels = {"流畅", "均衡", "高清", "原画"};

/// Quality levels the host knows; anything else asks for the balanced one.
std::uint8_t normalised_level(std::uint8_t level) {
  return level < kQualityLabels.size() ? level : 1;
}

bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}

std::optional<NextSenderCommand> stop_now(StopReceiver& stop) {
  auto fired = stop.try_recv();
  if (fired || fired.error() == rt::RecvFailure::Closed) return NextStop{};
  return std::nullopt;
}

std::optional<NextSenderCommand> command_now(SenderCommandReceiver* commands) {
  if (!commands) return std::nullopt;
  auto next = commands->try_recv();
  if (next) return NextSenderCommand(std::move(*next));
  if (next.error() == rt::RecvFailure::Closed) return NextClosed{};
  return std::nullopt;
}

bool is_move(const SenderCommand& command) {
  const auto* input = std::get_if<SenderCommand::Input>(&command.value);
  return input && std::holds_alternative<InputEvent::Move>(input->event.value);
}

/// Folds the pointer moves queued behind `command` into it (the latest position wins); the
/// first command of another kind is handed back to be written next.
std::optional<SenderCommand> merge_moves(SenderCommand& command, SenderCommandReceiver& commands) {
  for (;;) {
    auto next = commands.try_recv();
    if (!next) return std::nullopt;
    if (!is_move(*next)) return std::move(*next);
    command = std::move(*next);
  }
}

asio::awaitable<void> write_command(SessionWriter* writer, SenderCommand command,
                                    std::atomic<bool>* quality_switched) {
  const auto log = ov::log::get("ov_controller");
  if (auto* input = std::get_if<SenderCommand::Input>(&command.value)) {
    auto written = co_await write_session_message(writer, SessionMessage::Input{input->event});
    if (!written) log->warn("发送输入失败（继续监听）：{}", written.error().display());
  } else if (auto* quality = std::get_if<SenderCommand::Quality>(&command.value)) {
    const std::uint8_t level = normalised_level(quality->level);
    auto written = co_await write_session_message(
        writer, SessionMessage::StreamStart{kQualitySwitchFps, level});
    if (!written) {
      log->warn("发送画质切换失败（继续监听）：{}", written.error().display());
      co_return;
    }
    // Set before it is told: whoever reads the line may count on the old stream's pictures
    // being skipped from then on.
    quality_switched->store(true);
    log->info("已请求画质切换 → {}（{}fps）", kQualityLabels[level], kQualitySwitchFps);
  } else {
    auto& document = std::get<SenderCommand::Document>(command.value);
    // Named: g++ 12 destroys a braced temporary inside a co_await expression twice, and a
    // document message owns its name and data.
    SessionMessage file = SessionMessage::File{std::move(document.message)};
    auto written = co_await write_session_message(writer, std::move(file));
    if (!written) log->warn("发送文档帧失败（继续监听）：{}", written.error().display());
  }
}

}  // namespace

asio::awaitable<void> gui_link_reader_task(SessionReader reader, ViewerItemSender messages) {
  for (;;) {
    ViewerItem item = co_await read_session_message(&reader);
    const bool failed = !item.has_value();
    if (!messages.send(std::move(item)) || failed) co_return;
  }
}

asio::awaitable<NextSenderCommand> next_sender_command(StopReceiver* stop,
                                                       SenderCommandReceiver* commands) {
  for (;;) {
    const bool stop_first = coin();
    if (auto got = stop_first ? stop_now(*stop) : command_now(commands)) co_return std::move(*got);
    if (auto got = stop_first ? command_now(commands) : stop_now(*stop)) co_return std::move(*got);
    if (commands) {
      // ready() takes nothing, so the losing side loses no command.
      (void)co_await (stop->recv() || commands->ready());
    } else {
      (void)co_await stop->recv();
    }
  }
}

asio::awaitable<void> gui_link_sender_task(SessionWriter writer,
                                           std::shared_ptr<std::atomic<bool>> quality_switched,
                                           std::optional<SenderCommandReceiver> commands,
                                           StopReceiver stop) {
  SenderCommandReceiver* queue = commands ? &*commands : nullptr;
  for (;;) {
    NextSenderCommand next = co_await next_sender_command(&stop, queue);
    auto* command = std::get_if<SenderCommand>(&next);
    if (!command) break;
    std::optional<SenderCommand> pending;
    if (queue && is_move(*command)) pending = merge_moves(*command, *queue);
    co_await write_command(&writer, std::move(*command), quality_switched.get());
    if (pending) co_await write_command(&writer, std::move(*pending), quality_switched.get());
  }
  auto stopped = co_await write_session_message(&writer, SessionMessage::StreamStop{});
  if (!stopped)
    ov::log::get("ov_controller")->warn("发送 StreamStop 失败：{}", stopped.error().display());
  // Queued commands are dropped unsent; the writer goes with the task, ending the sending
  // direction so the host reads the end of the stream.
  if (commands) commands->close();
}

}  // namespace ov::controller
