#pragma once
// One viewer session as a task: it starts the session's document task and the link's
// sender and reader tasks, asks the host for the stream, decodes the video (of a batch that
// waited, only what its newest picture needs) and hands what the pages must see to the event
// sink: pictures to the preview, host statistics, the host's end of stream, a revoked
// session, document replies, and the self-test's picture count.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "controller/connect/session_link.h"
#include "controller/stream/stream_receive.h"
#include "controller/viewer/viewer_link.h"
#include "desktop/app/app_handle.h"
#include "desktop/app/doc_command.h"
#include "desktop/session/preview.h"
#include "runtime/receiver.h"
#include "runtime/unbounded_channel.h"
#include "session/file_message.h"

namespace ov::desktop {

struct AppState;

/// Everything connect hands to a session's receive task.
struct ViewerSessionInputs {
  AppHandle* app = nullptr;
  AppState* state = nullptr;
  std::optional<controller::SessionLink> link;
  std::uint8_t fps = 30;
  std::uint8_t quality = 1;
  /// The session's outbound queue: its receiving end (for the sender task) and a second
  /// sending end (for the document task).
  rt::Receiver<controller::SenderCommand> outbound_rx;
  rt::UnboundedSender<controller::SenderCommand> outbound_tx;
  rt::Receiver<DocCommand> doc_rx;
  /// The document task's incoming channel, both ends.
  rt::UnboundedChannel<session::FileMessage> incoming;
  std::shared_ptr<FrameChannel> frame_channel;
  /// The self-test: the picture count that ends the process, and where the result goes.
  std::optional<std::uint32_t> smoke_frames;
  std::optional<std::filesystem::path> smoke_out;
  std::uint64_t seq = 0;
};

/// Runs the session until the host ends the stream, the session is revoked, the link fails
/// or the reader ends; then removes its own session (same seq) from the state and emits
/// the not-connected `gui://status`. Aborting it skips those closing steps; the sender task
/// then sends StreamStop and closes the link.
asio::awaitable<void> viewer_receive_task(ViewerSessionInputs inputs);

/// What the event sink works with; only the sink touches `frames` and `done`.
struct StreamSink {
  AppHandle* app = nullptr;
  std::shared_ptr<PreviewState> preview;
  std::uint32_t frames = 0;
  bool done = false;
  std::optional<std::uint32_t> smoke_frames;
  std::optional<std::filesystem::path> smoke_out;
  rt::UnboundedSender<session::FileMessage> documents;
  /// When the receive loop took the batch being decoded (for the timing hook).
  std::chrono::steady_clock::time_point arrived;
};

/// The sink: a picture goes to the preview and counts for the self-test (which writes
/// "OK frames={} size={}x{}" and exits with 0 at its target); Stats become `gui://stats`;
/// Bye and SessionRevoked become `gui://closed`; File messages go to the document task.
void handle_stream_event(StreamSink& sink, controller::StreamEvent event);

/// Which video packets of a batch to decode: from `first` to the end of the batch, of which
/// only the newest picture is shown.
struct BacklogChoice {
  /// The first packet to decode; none while the stream waits for a key frame and the batch
  /// has none (the whole batch is dropped).
  std::optional<std::size_t> first;
  /// Packets dropped undecoded (counted in the session's totals).
  std::uint64_t skipped = 0;
};

/// The backlog rule over the key flags of one batch's packets (non-empty), given whether
/// the stream is skipping until a key frame: decoding starts at the newest key frame, or at
/// the first packet when there is none and the stream is not skipping. Nothing is dropped
/// for a backlog alone: nothing asks the host for a key frame and it makes one only every
/// 30 pictures, so a viewer waiting for one would show an old picture for a second, or for
/// good on a screen that has stopped changing.
BacklogChoice choose_packets(const std::vector<bool>& keyframes, bool skip_until_key);

}  // namespace ov::desktop
