#pragma once
// The one capture thread of a host run: it grabs the screen while any stream is
// subscribed to the hub, hands each changed picture to every subscriber, idles with the
// capturer released while none is left, and ends only when capturing fails for good.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "capture/capture_error.h"
#include "capture/capturer.h"
#include "host/stream/capture_hub.h"

namespace ov::host {

/// Makes the capturer the thread grabs from.
using CapturerFactory =
    std::function<std::expected<std::unique_ptr<capture::Capturer>, capture::CaptureError>()>;

/// Runs the capture loop on the calling thread until capturing fails for good or the hub is
/// stopping; then, under the hub's lock, empties the hub and clears `hub->running`, and tells
/// every subscriber it took of the failure (closing their channels). `make` empty means the
/// real capturer of output 0.
void capture_thread(std::shared_ptr<CaptureHub> hub, CapturerFactory make = {});

/// Drops, in place and keeping the order of the rest, every subscriber whose stop flag is
/// raised; their channels close once nothing else holds them. The caller holds the hub's lock.
void prune_subscribers(std::vector<CaptureSubscriber>& subscribers);

/// Logs the capture failure `text` for each subscriber's session, closes every subscriber's
/// channel and empties the list (takes the hub's lock).
void broadcast_capture_error(CaptureHub& hub, std::string_view text);

/// Starts a capture thread for `hub` (owned by the hub) unless one runs or the hub is
/// stopping. Result: whether a thread was started. Throws std::system_error when the system
/// refuses a thread (`running` stays cleared).
bool start_capture_thread(const std::shared_ptr<CaptureHub>& hub, CapturerFactory make = {});

/// Adds `subscriber` to the hub and starts a capture thread unless one runs, in one step
/// under the hub's lock, then wakes an idle thread. False while the hub is stopping (the
/// subscriber is dropped, which closes its channel). Throws as start_capture_thread.
bool subscribe_capture(const std::shared_ptr<CaptureHub>& hub, CaptureSubscriber subscriber,
                       CapturerFactory make = {});

/// Ends the hub's capture thread and joins it; no capture thread starts afterwards. The
/// subscribers left are dropped (their channels close). Idempotent.
void stop_capture(CaptureHub& hub);

}  // namespace ov::host
