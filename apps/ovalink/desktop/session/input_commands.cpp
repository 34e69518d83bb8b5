/*
 * Checks the arguments of send_input into InputArgs, then, under the session lock, turns them into
 * one InputEvent (a button with x and y first sends a move) and pushes it onto the session's
 * outbound channel. set_stream_quality sends a Quality command down the same channel. Failures go
 * back to the page as text. Whether a failure is also logged depends on its kind: a missing field
 * is never logged, a move goes to the debug log, and the rest go to the GUI log.
 */
#include "desktop/session/input_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

#include "base/peer_text.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command_args.h"
#include "desktop/app/gui_log.h"
#include "desktop/app/quality_label.h"
#include "desktop/app/session_control.h"
#include "log/log.h"

namespace ov::desktop {

namespace {

using session::InputEvent;

constexpr std::string_view kSendInput = "send_input";
constexpr const char* kNotConnected = "未连接";

/// The arguments of one send_input call, checked before anything is queued.
struct InputArgs {
  std::string kind;
  std::optional<std::uint16_t> x;
  std::optional<std::uint16_t> y;
  std::optional<std::uint8_t> button;
  std::optional<bool> down;
  std::optional<std::int16_t> delta;
  std::optional<std::uint16_t> vk;
};

// On failure, copies the argument error into `error` and returns false, so the chain in input_args
// stops at the first bad key.
template <class T>
bool take_optional(const Json& args, std::string_view key, std::optional<T>& out,
                   std::string& error) {
  auto value = optional_arg<T>(args, kSendInput, key);
  if (!value) {
    error = value.error();
    return false;
  }
  out = *value;
  return true;
}

// Only kind is required here, and every other key is optional whatever the kind; which fields a
// kind needs is checked later in queue_input. The || chain short-circuits, so only the first
// faulty key's error comes back.
std::expected<InputArgs, std::string> input_args(const Json& args) {
  InputArgs in;
  auto kind = required_arg<std::string>(args, kSendInput, "kind");
  if (!kind) return std::unexpected(kind.error());
  in.kind = std::move(*kind);
  std::string error;
  if (!take_optional(args, "x", in.x, error) || !take_optional(args, "y", in.y, error) ||
      !take_optional(args, "button", in.button, error) ||
      !take_optional(args, "down", in.down, error) ||
      !take_optional(args, "delta", in.delta, error) || !take_optional(args, "vk", in.vk, error)) {
    return std::unexpected(std::move(error));
  }
  return in;
}

/// Why a command failed, and whether that failure is logged (a missing field is not).
struct InputFailure {
  std::string text;
  bool logged = true;
};

std::expected<void, InputFailure> queue_input(rt::UnboundedSender<controller::SenderCommand>& out,
                                              const InputArgs& in) {
  // A missing field is marked not logged; a closed channel or an unknown kind is logged.
  const auto missing = [](const char* text) { return std::unexpected(InputFailure{text, false}); };
  const auto push = [&](InputEvent event) -> std::expected<void, InputFailure> {
    if (auto sent = send_input_event(out, std::move(event)); !sent) {
      return std::unexpected(InputFailure{sent.error()});
    }
    return {};
  };
  if (in.kind == "move") {
    if (!in.x) return missing("move 需要 x");
    if (!in.y) return missing("move 需要 y");
    return push(InputEvent::Move{*in.x, *in.y});
  }
  if (in.kind == "button") {
    // The pointer is moved to x,y before the button changes, but only when both coordinates are
    // given.
    if (in.x && in.y) {
      // A failed leading move is not reported on its own: the button's push fails alike.
      (void)send_input_event(out, InputEvent::Move{*in.x, *in.y});
    }
    if (!in.button) return missing("button 需要 button");
    if (!in.down) return missing("button 需要 down");
    return push(InputEvent::Button{*in.button, *in.down});
  }
  if (in.kind == "wheel") {
    if (!in.delta) return missing("wheel 需要 delta");
    return push(InputEvent::Wheel{*in.delta});
  }
  if (in.kind == "key") {
    if (!in.vk) return missing("key 需要 vk");
    if (!in.down) return missing("key 需要 down");
    return push(InputEvent::Key{*in.vk, *in.down});
  }
  // sas carries no fields; any other kind text fails as unknown.
  if (in.kind == "sas") return push(InputEvent::Sas{});
  return std::unexpected(InputFailure{fmt::format("未知输入类型：{}", in.kind)});
}

}  // namespace

std::expected<void, std::string> send_input_event(
    rt::UnboundedSender<controller::SenderCommand>& outbound, session::InputEvent event) {
  controller::SenderCommand command{controller::SenderCommand::Input{std::move(event)}};
  // send fails only once the sender task's end of the channel is gone.
  if (!outbound.send(std::move(command))) {
    return std::unexpected(std::string("输入通道已关闭（连接可能已断开）"));
  }
  return {};
}

asio::awaitable<CommandResult> send_input(CommandContext context, Json args) {
  auto in = input_args(args);
  if (!in) co_return std::unexpected(in.error());
  // The lock stays held across the check and the queueing, so the session cannot be replaced in
  // between.
  auto lock = co_await context.state->session_lock.lock();
  if (!context.state->session) {
    // Moves are not reported to the GUI log when disconnected, unlike every other kind.
    if (in->kind != "move") emit_gui_log(*context.app, "warn", "发送输入失败：当前未连接");
    co_return std::unexpected(std::string(kNotConnected));
  }
  auto queued = queue_input(context.state->session->outbound_tx, *in);
  if (queued) co_return Json(nullptr);
  if (queued.error().logged) {
    // Move failures go only to the debug log; the other kinds go to the GUI log with their peer
    // text made printable.
    if (in->kind == "move") {
      log::get("ovalink_gui::commands")->debug("发送 move 失败：{}", queued.error().text);
    } else {
      emit_gui_log(*context.app, "error",
                   fmt::format("发送输入失败 kind={}：{}", printable_peer_text(in->kind),
                               printable_peer_text(queued.error().text)));
    }
  }
  co_return std::unexpected(std::move(queued.error().text));
}

asio::awaitable<CommandResult> set_stream_quality(CommandContext context, Json args) {
  auto asked = required_arg<std::uint8_t>(args, "set_stream_quality", "quality");
  if (!asked) co_return std::unexpected(asked.error());
  // Example: 0 through 3 are kept, while 4 or 7 become 1.
  const std::uint8_t level = *asked < 4 ? *asked : 1;
  {
    // The lock's scope ends before emit_status is awaited.
    auto lock = co_await context.state->session_lock.lock();
    auto& session = context.state->session;
    if (!session) co_return std::unexpected(std::string(kNotConnected));
    controller::SenderCommand command{controller::SenderCommand::Quality{level}};
    if (!session->outbound_tx.send(std::move(command))) {
      co_return std::unexpected(std::string("画质通道已关闭（连接可能已断开）"));
    }
    // The level is stored only after the command was queued, so a closed channel leaves the stored
    // quality unchanged.
    session->quality = level;
    emit_gui_log(
        *context.app, "info",
        fmt::format("画质切换 → {}（编码缩放/码率，不改桌面分辨率）", quality_label(level)));
  }
  co_await emit_status(context.app, context.state);
  co_return Json{{"quality", level}, {"quality_label", quality_label(level)}};
}

}  // namespace ov::desktop
