#pragma once
// The one shared state of the desktop application, created once at start-up and reached by
// every command and task. Slots that holders keep across waits are async mutexes; the frame
// channel slot is a plain mutex held only to copy or replace the handle; flags are atomics.
// Lock order where two are held: session, then last target, then frame channel.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controller/viewer/viewer_link.h"
#include "desktop/app/app_handle.h"
#include "desktop/app/doc_command.h"
#include "runtime/async_mutex.h"
#include "runtime/task.h"
#include "runtime/unbounded_channel.h"
#include "runtime/watch.h"

namespace ov::desktop {

/// The live viewer session (at most one). Only `quality` changes after connect stored it.
struct ActiveSession {
  std::string name;
  /// Label of the route taken ("P1 直连", "P1 直连(指定IP)", "P2 网关桥接").
  std::string path;
  /// The session's receive task; aborting it ends the session's tasks (the sender task then
  /// sends StreamStop and closes the link).
  rt::Task<void> recv_task;
  /// Input events, quality changes and document frames for the sender task, in order.
  rt::UnboundedSender<controller::SenderCommand> outbound_tx;
  /// Requests for the session's document task.
  rt::UnboundedSender<DocCommand> doc_tx;
  std::uint64_t seq = 0;
  std::uint32_t device = 0;
  std::uint32_t session_id = 0;
  std::uint8_t quality = 1;
};

/// The target of the last successful connect (answer of `last_target`).
struct LastTarget {
  /// The `path` argument as given: "direct", "auto" or "gateway".
  std::string path;
  std::optional<std::string> addr;
  std::optional<std::string> gateway;
  std::uint32_t device = 0;
  std::string name;
  std::optional<std::string> fp;
};

/// The host running inside this process, and the gateway it was started with (none: direct).
struct EmbeddedHost {
  rt::Task<void> task;
  std::optional<std::string> gateway;
  /// Fires once the stopped host has closed (sessions told, threads joined); wakes unfired
  /// when it never started.
  rt::OneShotReceiver<void> closed;
};

struct AppState {
  /// Whether remote input is injected by the embedded host; the host holds this same flag.
  std::shared_ptr<std::atomic<bool>> allow_control = std::make_shared<std::atomic<bool>>(true);
  std::atomic<std::uint64_t> session_seq{0};

  rt::AsyncMutex session_lock;
  std::optional<ActiveSession> session;  // guarded by session_lock
  /// Counts the user's ends of the session (disconnect, a closed viewer, quit): a connect
  /// attempt that sees it change gives up instead of holding them behind its network waits.
  rt::WatchSender<std::uint64_t> connect_cancels = rt::watch<std::uint64_t>(0).sender;

  rt::AsyncMutex last_target_lock;
  std::optional<LastTarget> last_target;  // guarded by last_target_lock

  rt::AsyncMutex embedded_host_lock;
  std::optional<EmbeddedHost> embedded_host;  // guarded by embedded_host_lock

  std::mutex frame_channel_lock;
  std::shared_ptr<FrameChannel> frame_channel;  // guarded by frame_channel_lock

  std::atomic<bool> close_to_tray{true};
  std::atomic<bool> doc_busy{false};
};

}  // namespace ov::desktop
