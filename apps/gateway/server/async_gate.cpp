#include "gateway/server/async_gate.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <algorithm>
#include <utility>

namespace ov::gateway {

AsyncGate::AsyncGate(std::size_t capacity) : free_(capacity == 0 ? 1 : capacity) {}

std::size_t AsyncGate::holders() const {
  std::lock_guard lock(mutex_);
  return held_;
}

asio::awaitable<AsyncGate::Pass> AsyncGate::enter() {
  auto signal = rt::oneshot<void>();
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (free_ > 0) {
      --free_;
      ++held_;
      co_return Pass(this);
    }
    waiter->wake = std::move(signal.sender);
    waiting_.push_back(waiter);
  }
  bool cancelled = false;
  try {
    co_await signal.receiver.recv();
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
    // Whether the place was handed over is decided under the mutex: either it is ours and
    // goes back, or this waiter leaves the line before anyone can hand it one.
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      granted = waiter->granted;
      if (!granted) std::erase(waiting_, waiter);
    }
    if (granted) leave();
    throw asio::system_error(asio::error::operation_aborted);
  }
  co_return Pass(this);
}

void AsyncGate::leave() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --held_;
      ++free_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
    next->granted = true;
  }
  next->wake.send();
}

}  // namespace ov::gateway
