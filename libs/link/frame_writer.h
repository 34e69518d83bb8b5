#pragma once
// The link frame writer: the one task that writes a link's connection once the link is
// established. Frames reach it through the link's outbound channel (every kind of frame, in
// order, never dropped while it runs; bounded by bytes, link/outbound.h) and through the
// link's VideoMailbox (the newest sealed Video frame, written right after the channel frame
// in progress). A frame above protocol::kMaxPayload, which every reader would refuse, is
// not written: it is dropped, and the first such frame of a link is logged (error, target
// "ov_link").

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "base/error.h"
#include "link/outbound.h"
#include "link/video_mailbox.h"
#include "link/write_half.h"
#include "protocol/frame.h"
#include "runtime/oneshot.h"
#include "runtime/receiver.h"
#include "runtime/task.h"

namespace ov::link {

/// "writer 任务已退出": a frame could not be queued because the link's writer has ended.
Error writer_closed_error();
/// "出站队列超过 {} 字节（对端不读取），关闭连接" with kOutboundLimit: the peer let the link's
/// outbound channel overflow (the peer's fault).
Error outbound_overflow_error();

/// Handle of a running frame writer. Dropping it aborts the writer (as abort()).
class FrameWriterHandle {
 public:
  FrameWriterHandle() = default;
  FrameWriterHandle(rt::Task<void> task, rt::OneShotSender<void> drain);
  FrameWriterHandle(FrameWriterHandle&&) noexcept = default;
  FrameWriterHandle& operator=(FrameWriterHandle&& other) noexcept;
  ~FrameWriterHandle();

  /// Stops the writer now: nothing more is written (queued frames and a waiting video frame
  /// are dropped) and the sending direction is shut down. Idempotent; any thread.
  void abort() const noexcept;

  /// Ending a link while letting the peer read what was already said (SessionRevoked, Bye):
  /// the outbound channel is closed to new frames (senders fail from now on), the frames
  /// already queued and a waiting video frame are written, then the sending direction is
  /// shut down. Waits for that at most `limit`, then aborts; returns once the writer has
  /// ended either way. Call from a task on a strand,
  /// once; a later call (or one on an ended writer) returns at once.
  asio::awaitable<void> close_and_drain(std::chrono::steady_clock::duration limit);

  /// Whether the writer has ended (an empty handle counts as ended).
  bool is_finished() const noexcept { return task_.is_finished(); }

 private:
  asio::awaitable<void> wait_finished();

  rt::Task<void> task_;
  rt::OneShotSender<void> drain_;
  bool joined_ = false;
};

struct SpawnedWriter {
  FrameWriterHandle writer;
  VideoMailbox mailbox;
};

/// Creates an empty VideoMailbox and starts frame_writer_task with `write_half`, `outbound`
/// (the receiving end of the link's frame channel, link::outbound_channel(); the caller keeps
/// a sender) and the mailbox, as a task on the strand `ex`: pass the link's strand (the
/// reading task's own,
/// `co_await asio::this_coro::executor`, which the TCP halves were made with), so the writes
/// start where the reads do (a plain executor gets a new strand). Returns the writer's handle
/// and the mailbox.
SpawnedWriter spawn_frame_writer(const asio::any_io_executor& ex,
                                 std::unique_ptr<WriteHalf> write_half,
                                 rt::Receiver<protocol::Frame> outbound);

/// The writer task itself (spawn_frame_writer runs it). Each pass waits for a channel frame,
/// the channel's end, a video frame or the drain request (no priority among ready inputs).
/// A channel frame is written, then the mailbox is emptied (a video frame put meanwhile
/// goes out before the next channel frame). A write error on a channel frame, or the
/// channel's end, runs the final drain (the waiting video frame is tried once, errors
/// ignored); a write error on a video frame ends the task at once. The drain request closes
/// the channel to new frames and goes on until it ends. Logs nothing but an oversized frame
/// (see above); at its end the receiving end is released (queued frames dropped, senders
/// fail) and the write half too.
asio::awaitable<void> frame_writer_task(std::unique_ptr<WriteHalf> write_half,
                                        rt::Receiver<protocol::Frame> outbound,
                                        VideoMailbox mailbox, rt::OneShotReceiver<void> drain);

}  // namespace ov::link
