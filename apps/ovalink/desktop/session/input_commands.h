#pragma once
// The viewer page's pointer, wheel and keys, and its quality choice: each only queues a
// message for the running session's sender task.

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "controller/viewer/viewer_link.h"
#include "desktop/app/command.h"
#include "runtime/unbounded_channel.h"
#include "session/input_event.h"

namespace ov::desktop {

/// Queues `event` for the host. Error: "输入通道已关闭（连接可能已断开）" once the sender
/// task has ended.
[[nodiscard]] std::expected<void, std::string> send_input_event(
    rt::UnboundedSender<controller::SenderCommand>& outbound, session::InputEvent event);

/// The command `send_input`: {kind "move"|"button"|"wheel"|"key"|"sas", x, y, button, down,
/// delta, vk}. Answer: null. Errors: "未连接", a missing field ("move 需要 x", …),
/// "未知输入类型：{}", the closed-channel text, or the shell's argument error.
asio::awaitable<CommandResult> send_input(CommandContext context, Json args);

/// The command `set_stream_quality`: {quality} (4 and more: 1). Asks the host for the level
/// on the same link, stores it and emits the status. Answer: {quality, quality_label}.
/// Errors: "未连接", "画质通道已关闭（连接可能已断开）", the shell's argument error.
asio::awaitable<CommandResult> set_stream_quality(CommandContext context, Json args);

}  // namespace ov::desktop
