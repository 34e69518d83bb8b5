#include "link/frame_writer.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <random>
#include <utility>

#include "runtime/timeout.h"

namespace ov::link {

using asio::experimental::awaitable_operators::operator||;

Error writer_closed_error() { return Error("writer 任务已退出", Fault::System); }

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

asio::awaitable<void> FrameWriterHandle::close_and_drain(std::chrono::steady_clock::duration limit) {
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
  auto task = rt::spawn_same_strand(
      ex, frame_writer_task(std::move(write_half), std::move(outbound), mailbox,
                            std::move(drain.receiver)));
  return SpawnedWriter{FrameWriterHandle(std::move(task), std::move(drain.sender)), mailbox};
}

namespace {

enum class MailboxOutcome { Written, WriteFailed };

// The two below borrow the writer task's half and mailbox, which outlive every call.

/// Writes every frame the mailbox hands out until it is empty; stops at the first error.
asio::awaitable<MailboxOutcome> empty_mailbox(WriteHalf* out, VideoMailbox* mailbox) {
  while (auto frame = take_mailbox_frame(*mailbox)) {
    auto written = co_await out->write(*frame);
    if (!written) co_return MailboxOutcome::WriteFailed;
  }
  co_return MailboxOutcome::Written;
}

/// The last look at the mailbox before the writer ends: errors no longer matter.
asio::awaitable<void> final_drain(WriteHalf* out, VideoMailbox* mailbox) {
  while (auto frame = take_mailbox_frame(*mailbox)) {
    auto written = co_await out->write(*frame);
    if (!written) co_return;
  }
}

}  // namespace

asio::awaitable<void> frame_writer_task(std::unique_ptr<WriteHalf> write_half,
                                        rt::Receiver<protocol::Frame> outbound,
                                        VideoMailbox mailbox, rt::OneShotReceiver<void> drain) {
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
      if (co_await empty_mailbox(write_half.get(), &mailbox) == MailboxOutcome::WriteFailed)
        co_return;
    }
    if (item) {
      auto written = co_await write_half->write(*item);
      if (!written) {
        co_await final_drain(write_half.get(), &mailbox);
        co_return;
      }
      if (co_await empty_mailbox(write_half.get(), &mailbox) == MailboxOutcome::WriteFailed)
        co_return;
      continue;
    }
    if (channel_ended) {
      co_await final_drain(write_half.get(), &mailbox);
      co_return;
    }
    if (video) {
      if (co_await empty_mailbox(write_half.get(), &mailbox) == MailboxOutcome::WriteFailed)
        co_return;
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
