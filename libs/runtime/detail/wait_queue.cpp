#include "runtime/detail/wait_queue.h"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/detail/service.h"

namespace ov::rt::detail {

struct WaitQueue::Impl {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<std::uint64_t> epoch{0};
  std::size_t blocked = 0;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

namespace {

// Takes the waiter's completion if nobody did yet and hands it to the service.
void finish(const std::shared_ptr<Waiter>& waiter, std::error_code ec) {
  std::move_only_function<void(std::error_code)> complete;
  {
    std::lock_guard lock(waiter->m);
    if (!waiter->pending) return;
    waiter->pending = false;
    complete = std::move(waiter->complete);
  }
  waiter->service->complete(waiter.get(), std::move(complete), ec);
}

void cancel(const std::shared_ptr<Waiter>& waiter) {
  if (auto queue = waiter->queue.lock()) {
    std::lock_guard lock(queue->m);
    std::erase(queue->waiters, waiter);
  }
  finish(waiter, asio::error::operation_aborted);
}

template <class Handler>
void start_wait(const std::shared_ptr<WaitQueue::Impl>& impl, std::uint64_t seen, Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<Waiter>();
  waiter->service = &service_of(ex);
  waiter->queue = impl;
  waiter->complete = [ex, h = std::move(handler)](std::error_code ec) mutable {
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  };
  if (!waiter->service->track(waiter)) {
    // The context is being torn down under us (a plain thread raced the runtime's end):
    // destroying the coroutine from inside its own suspension is not safe, so keep it.
    new std::shared_ptr<Waiter>(std::move(waiter));
    return;
  }

  // The slot belongs to the waiting coroutine's strand, as does this initiation; install the
  // handler before the waiter becomes visible to notifiers on other threads.
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
      if (auto w = weak.lock()) cancel(w);
    });
  }
  bool ready = false;
  {
    std::lock_guard lock(impl->m);
    if (impl->epoch.load() != seen) {
      ready = true;
    } else {
      impl->waiters.push_back(waiter);
    }
  }
  if (ready) finish(waiter, {});
}

}  // namespace

WaitQueue::WaitQueue() : impl_(std::make_shared<Impl>()) {}

WaitQueue::~WaitQueue() = default;

std::uint64_t WaitQueue::epoch() const noexcept { return impl_->epoch.load(); }

void WaitQueue::notify_all() noexcept {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(impl_->m);
    impl_->epoch.fetch_add(1);
    woken.swap(impl_->waiters);
    if (impl_->blocked > 0) impl_->cv.notify_all();
  }
  for (auto& waiter : woken) finish(waiter, {});
}

asio::awaitable<void> WaitQueue::wait(std::uint64_t seen) {
  // g++ 12 destroys a closure that is created inside a co_await expression twice: keep
  // every lambda out of co_await expressions.
  auto initiate = [impl = impl_, seen](auto handler) {
    start_wait(impl, seen, std::move(handler));
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      std::move(initiate), asio::use_awaitable);
  co_await std::move(op);
}

void WaitQueue::wait_blocking(std::uint64_t seen) {
  std::unique_lock lock(impl_->m);
  ++impl_->blocked;
  impl_->cv.wait(lock, [&] { return impl_->epoch.load() != seen; });
  --impl_->blocked;
}

bool WaitQueue::wait_blocking_until(std::uint64_t seen,
                                    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(impl_->m);
  ++impl_->blocked;
  bool woken = impl_->cv.wait_until(lock, deadline, [&] { return impl_->epoch.load() != seen; });
  --impl_->blocked;
  return woken;
}

}  // namespace ov::rt::detail
