#include "link/frame_writer.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <random>
#include <utility>

#include "log/log.h"
#include "protocol/frame_type.h"
#include "runtime/timeout.h"

namespace ov::link {

using asio::experimental::awaitable_operators::operator||;

Error writer_closed_error() { return Error("writer 任务已退出", Fault::System); }

Error outbound_overflow_error() {
  return Error(fmt::format("出站队列超过 {} 字节（对端不读取），关闭连接", kOutboundLimit),
               Fault::Peer);
}

FrameWriterHandle::FrameWriterHandle(rt::Task<void> task, rt::OneShotSender<void> drain)
    : task_(std::move(task)), drain_(std::move(drain)) {}

FrameWriterHandle& FrameWriterHandle::operator=(FrameWriterHandle&& other) noexcept {
  if (this != &other) {
    task_.abort();
    task_ = std::move(other.task_);
    drain_ = std::move(other.drain_);
    joined_ = std::exchange(other.joined_, false);
  }
  return *this;
}

FrameWriterHandle::~FrameWriterHandle() { task_.abort(); }

void FrameWriterHandle::abort() const noexcept { task_.abort(); }

asio::awaitable<void> FrameWriterHandle::close_and_drain(
    std::chrono::steady_clock::duration limit) {
  if (!task_ || task_.is_finished() || joined_) co_return;
  joined_ = true;
  drain_.send();
  auto ended = co_await rt::with_timeout(limit, wait_finished());
  if (!ended) {
    // Past the limit: stop it. Its writes give way to cancellation at once, so this wait
    // is short; it makes the writer's end (and the shutdown) happen before we return.
    task_.abort();
    co_await wait_finished();
  }
}

asio::awaitable<void> FrameWriterHandle::wait_finished() { (void)co_await task_.join(); }

SpawnedWriter spawn_frame_writer(const asio::any_io_executor& ex,
                                 std::unique_ptr<WriteHalf> write_half,
                                 rt::Receiver<protocol::Frame> outbound) {
  VideoMailbox mailbox;
  auto drain = rt::oneshot<void>();
  auto task =
      rt::spawn_same_strand(ex, frame_writer_task(std::move(write_half), std::move(outbound),
                                                  mailbox, std::move(drain.receiver)));
  return SpawnedWriter{FrameWriterHandle(std::move(task), std::move(drain.sender)), mailbox};
}

namespace {

enum class MailboxOutcome { Written, WriteFailed };

/// Nothing written: the answer for a frame the writer drops.
asio::awaitable<std::expected<void, transport::TransportError>> nothing_written() {
  co_return std::expected<void, transport::TransportError>{};
}

/// The writer's half, refusing frames no reader would take: such a frame is dropped (the
/// link goes on; a peer would close it on reading the header) and the first one of the link
/// is logged.
class CheckedOut {
 public:
  explicit CheckedOut(std::unique_ptr<WriteHalf> half) : half_(std::move(half)) {}

  /// As WriteHalf::write: the frame is taken at the call.
  asio::awaitable<std::expected<void, transport::TransportError>> write(
      const protocol::Frame& frame) {
    if (frame.payload.size() <= protocol::kMaxPayload) return half_->write(frame);
    if (!reported_) {
      reported_ = true;
      ov::log::get("ov_link")->error(
          "链路写端拒绝发送 {} 帧：载荷 {} 字节超过上限 {}，已丢弃（同一链路此后不再记录）",
          protocol::frame_type_name(frame.frame_type), frame.payload.size(), protocol::kMaxPayload);
    }
    return nothing_written();
  }

 private:
  std::unique_ptr<WriteHalf> half_;
  bool reported_ = false;
};

// The two below borrow the writer task's half and mailbox, which outlive every call.

/// Writes every frame the mailbox hands out until it is empty; stops at the first error.
asio::awaitable<MailboxOutcome> empty_mailbox(CheckedOut* out, VideoMailbox* mailbox) {
  while (auto frame = take_mailbox_frame(*mailbox)) {
    auto written = co_await out->write(*frame);
    if (!written) co_return MailboxOutcome::WriteFailed;
  }
  co_return MailboxOutcome::Written;
}

/// The last look at the mailbox before the writer ends: errors no longer matter.
asio::awaitable<void> final_drain(CheckedOut* out, VideoMailbox* mailbox) {
  while (auto frame = take_mailbox_frame(*mailbox)) {
    auto written = co_await out->write(*frame);
    if (!written) co_return;
  }
}

}  // namespace

asio::awaitable<void> frame_writer_task(std::unique_ptr<WriteHalf> write_half,
                                        rt::Receiver<protocol::Frame> outbound,
                                        VideoMailbox mailbox, rt::OneShotReceiver<void> drain) {
  CheckedOut out(std::move(write_half));
  // Which input is looked at first when both are ready is a coin toss, so neither channel
  // frames nor video can starve the other.
  std::minstd_rand coin(std::random_device{}());
  bool drain_pending = true;  // still listening for the drain request
  for (;;) {
    if (drain_pending) {
      auto request = drain.try_recv();
      if (request) {
        outbound.close();  // new frames fail from now on; queued ones still come out
        drain_pending = false;
      } else if (request.error() == rt::RecvFailure::Closed) {
        drain_pending = false;
      }
    }

    auto item = outbound.try_recv();
    const bool channel_ended = !item && item.error() == rt::RecvFailure::Closed;
    const bool video = mailbox_has_frame(mailbox);
    if (item && video && (coin() & 1U)) {
      // Video first this time; the channel frame already taken goes right after it.
      if (co_await empty_mailbox(&out, &mailbox) == MailboxOutcome::WriteFailed) co_return;
    }
    if (item) {
      auto written = co_await out.write(*item);
      if (!written) {
        co_await final_drain(&out, &mailbox);
        co_return;
      }
      if (co_await empty_mailbox(&out, &mailbox) == MailboxOutcome::WriteFailed) co_return;
      continue;
    }
    if (channel_ended) {
      co_await final_drain(&out, &mailbox);
      co_return;
    }
    if (video) {
      if (co_await empty_mailbox(&out, &mailbox) == MailboxOutcome::WriteFailed) co_return;
      continue;
    }

    // Nothing ready: wait for any input without taking anything.
    if (drain_pending) {
      auto wait = outbound.ready() || mailbox.ready() || drain.recv();
      co_await std::move(wait);
    } else {
      auto wait = outbound.ready() || mailbox.ready();
      co_await std::move(wait);
    }
  }
}

}  // namespace ov::link
