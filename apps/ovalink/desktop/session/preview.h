#pragma once
// The viewer's preview: decoded pictures become JPEG pictures for the viewer page, at most
// one per 33 ms, at most one waiting, the newest winning. The receive task only scales and
// stores a picture; the encoding and the delivery run as jobs on the blocking pool, one job
// per session at a time (the busy flag). A picture that comes too early waits for its slot
// instead of being dropped: the last picture of a burst is what a still screen shows.

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "desktop/app/app_handle.h"
#include "desktop/app/command.h"
#include "desktop/session/frame_timing.h"

namespace ov::desktop {

struct AppState;

/// Shortest time between two pictures leaving the application.
inline constexpr std::chrono::milliseconds kPreviewInterval{33};
/// Longest side of a preview picture; larger pictures are scaled down to it.
inline constexpr std::uint32_t kPreviewMaxSide = 1920;
/// JPEG quality of the preview.
inline constexpr int kPreviewJpegQuality = 72;

/// RGBA pixels (4 bytes a pixel, rows top to bottom, no padding), their size, and when the
/// picture passed the stages so far.
struct PendingPicture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PictureTimes times;
};

/// One session's preview, shared by its receive task and the pump jobs.
struct PreviewState {
  AppHandle* app = nullptr;
  /// The page's channel when the session connected; null: the pictures go out as
  /// `gui://frame` until the page registers one in `registered` (a launch connects before
  /// the viewer page has loaded), which the pump then keeps for the session.
  std::shared_ptr<FrameChannel> channel;
  /// The application's state whose registered channel the pump looks up while `channel` is
  /// null; null: none is looked up.
  AppState* registered = nullptr;
  /// The runtime whose blocking pool runs the pump jobs.
  asio::any_io_executor executor;

  /// The timing hook; null: off.
  std::shared_ptr<FrameTimingLog> timing;

  /// Set while a pump job owns the delivery.
  std::atomic<bool> busy{false};
  std::mutex pending_lock;
  std::optional<PendingPicture> pending;  // guarded by pending_lock
  /// The pixel buffer of a picture that has gone out, kept for the next one: a fresh 8 MB
  /// buffer a picture costs thousands of page faults.
  std::vector<std::uint8_t> spare;  // guarded by pending_lock
  std::mutex last_emission_lock;
  std::chrono::steady_clock::time_point last_emission;  // guarded by last_emission_lock
  /// Pictures the pump has taken (numbers them for the timing hook); only pump jobs, one at
  /// a time, touch it.
  std::uint64_t taken = 0;
};

/// A fresh state whose last emission lies one interval in the past, so the session's first
/// picture goes out at once. `app` and `registered` outlive every pump job.
std::shared_ptr<PreviewState> make_preview_state(AppHandle* app,
                                                 std::shared_ptr<FrameChannel> channel,
                                                 asio::any_io_executor executor,
                                                 AppState* registered = nullptr);

/// The preview size of a `width` × `height` picture: unchanged up to kPreviewMaxSide on the
/// longer side; otherwise both sides times 1920 / longer side (32-bit float, truncated),
/// at least 2 and even.
std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height);

/// `rgba` (width × height pixels) scaled to `out_width` × `out_height` by nearest neighbour.
std::vector<std::uint8_t> scale_nearest(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t out_width,
                                        std::uint32_t out_height);

/// Hands one decoded picture (whose video data reached the application at `arrived`) to the
/// preview: dropped with a zero side or a buffer shorter than its size; otherwise scaled and
/// stored as the pending picture (replacing one still waiting there), and a pump job started
/// unless one is busy, which then takes it. Never waits for the encoder.
void submit_preview_frame(
    const std::shared_ptr<PreviewState>& state, std::span<const std::uint8_t> rgba,
    std::uint32_t width, std::uint32_t height,
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());

/// A job of the blocking pool: delivers the pending picture once the interval since the last
/// emission has passed (waiting for it while a picture is pending), then clears busy (and
/// starts a new job when a picture arrived meanwhile).
void preview_pump(std::shared_ptr<PreviewState> state);

/// Encodes `picture` as JPEG and delivers it: through `channel` as one message (u32 LE
/// width, u32 LE height, JPEG), or without one as `gui://frame` {w, h, jpeg in Base64}.
/// With `timing`, the page's answer to the message becomes line `seq` of the hook.
/// Failures are logged as warnings; the picture is then lost.
void emit_preview_frame(AppHandle& app, FrameChannel* channel, const PendingPicture& picture,
                        const std::shared_ptr<FrameTimingLog>& timing = nullptr,
                        std::uint64_t seq = 0);

/// The command `register_frame_channel`: the page's channel (argument `channel`) replaces
/// the registered one; sessions connected later send their pictures on it.
CommandResult register_frame_channel(const CommandContext& context, const Json& args);

}  // namespace ov::desktop
