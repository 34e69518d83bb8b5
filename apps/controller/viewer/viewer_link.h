#pragma once
// The viewer's two link tasks. The desktop application's viewer divides its SessionLink:
// one task reads the host's frames and forwards every message (and finally the error that
// ended reading) to the viewer; the other turns the viewer's commands (input, quality
// changes, document frames) into session messages, collapsing a run of queued pointer moves
// into the latest one, and on stop sends StreamStop and ends the sending direction.
// Log target `ov_controller`.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/error.h"
#include "controller/connect/divided_link.h"
#include "runtime/oneshot.h"
#include "runtime/receiver.h"
#include "runtime/unbounded_channel.h"
#include "session/file_message.h"
#include "session/input_event.h"
#include "session/session_message.h"

namespace ov::controller {

/// One command of the viewer for the sender task.
struct SenderCommand {
  /// Written as Input.
  struct Input {
    session::InputEvent event;
  };
  /// Written as StreamStart(30 fps, level; 4 or more becomes 1).
  struct Quality {
    std::uint8_t level = 1;
  };
  /// Written as File, unchanged.
  struct Document {
    session::FileMessage message;
  };
  std::variant<Input, Quality, Document> value;
};

/// What the reader task hands the viewer: a message, or the error that ended reading (last).
using ViewerItem = Result<session::SessionMessage>;
using ViewerItemSender = rt::UnboundedSender<ViewerItem>;
using SenderCommandReceiver = rt::Receiver<SenderCommand>;
using StopReceiver = rt::OneShotReceiver<void>;

/// Frame rate asked for by a quality change.
inline constexpr std::uint8_t kQualitySwitchFps = 30;

/// Reads messages (read_session_message: grants land in the reader's slot, other frames are
/// skipped) and pushes each into `messages`; a read error is pushed as the last item. Ends
/// then, or when the viewer dropped its receiving end.
asio::awaitable<void> gui_link_reader_task(SessionReader reader, ViewerItemSender messages);

/// Writes each command as its session message until stopped (the stop signal fired or its
/// sender dropped, or every command sender gone); a failed write logs
/// "发送输入失败（继续监听）：{}" / "发送画质切换失败（继续监听）：{}" /
/// "发送文档帧失败（继续监听）：{}" and the task goes on. A successful quality change logs
/// "已请求画质切换 → {label}（30fps）" and sets `quality_switched`. On stop: StreamStop
/// (warning "发送 StreamStop 失败：{}" when that fails), queued commands are dropped, and the
/// writer is released, which ends the sending direction. `commands` none: only the stop.
asio::awaitable<void> gui_link_sender_task(SessionWriter writer,
                                           std::shared_ptr<std::atomic<bool>> quality_switched,
                                           std::optional<SenderCommandReceiver> commands,
                                           StopReceiver stop);

/// The next thing for the sender task. When the stop and a command are both ready, which
/// wins is chosen at random each time.
struct NextStop {};
struct NextClosed {};
using NextSenderCommand = std::variant<NextStop, SenderCommand, NextClosed>;
/// Waits for the stop signal (fired or its sender dropped: NextStop) or the next command
/// (NextClosed once every sender is gone and nothing is queued). `commands` may be null
/// (never completes on that side); both stay owned by the caller.
asio::awaitable<NextSenderCommand> next_sender_command(StopReceiver* stop,
                                                       SenderCommandReceiver* commands);

}  // namespace ov::controller
