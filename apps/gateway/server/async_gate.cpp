#include "gateway/server/async_gate.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <algorithm>

namespace ov::gateway {

AsyncGate::AsyncGate(std::size_t capacity) : free_(capacity == 0 ? 1 : capacity) {}

std::size_t AsyncGate::holders() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t AsyncGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

asio::awaitable<AsyncGate::Pass> AsyncGate::enter(std::string_view key) {
  auto signal = rt::oneshot<void>();
  auto waiter = std::make_shared<Waiter>();
  std::string own_key(key);
  {
    std::lock_guard lock(mutex_);
    Key& entry = keys_[own_key];
    if (free_ > 0) {
      --free_;
      ++held_;
      ++entry.holding;
      entry.served = ++grants_;
      co_return Pass(this, std::move(own_key));
    }
    waiter->wake = std::move(signal.sender);
    // A key that had nobody waiting takes its turn behind every key already waiting.
    if (entry.waiters.empty()) turns_.push_back(own_key);
    entry.waiters.push_back(waiter);
    ++waiting_;
  }
  bool cancelled = false;
  try {
    co_await signal.receiver.recv();
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
    withdraw(own_key, waiter);
    throw asio::system_error(asio::error::operation_aborted);
  }
  co_return Pass(this, std::move(own_key));
}

void AsyncGate::forget_if_idle(std::map<std::string, Key, std::less<>>::iterator at) {
  if (at->second.holding == 0 && at->second.waiters.empty()) keys_.erase(at);
}

void AsyncGate::withdraw(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
  // Whether the place was handed over is decided under the mutex: either it is ours and goes
  // back, or this waiter leaves the line before anyone can hand it one.
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    granted = waiter->granted;
    auto at = keys_.find(key);
    if (!granted && at != keys_.end() && std::erase(at->second.waiters, waiter) > 0) {
      --waiting_;
      if (at->second.waiters.empty()) turns_.remove(key);
      forget_if_idle(at);
    }
  }
  if (granted) leave(key);
}

void AsyncGate::leave(const std::string& key) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    const auto release = [this, &key] {
      if (auto at = keys_.find(key); at != keys_.end()) {
        --at->second.holding;
        forget_if_idle(at);
      }
    };
    if (turns_.empty()) {
      release();
      --held_;
      ++free_;
      return;
    }
    // The waiting key served longest ago; of those never served, the first that came.
    auto chosen = turns_.begin();
    std::uint64_t oldest = keys_.find(*chosen)->second.served;
    for (auto turn = std::next(chosen); turn != turns_.end() && oldest > 0; ++turn) {
      const std::uint64_t served = keys_.find(*turn)->second.served;
      if (served < oldest) {
        chosen = turn;
        oldest = served;
      }
    }
    Key& entry = keys_.find(*chosen)->second;
    next = std::move(entry.waiters.front());
    entry.waiters.pop_front();
    --waiting_;
    ++entry.holding;
    entry.served = ++grants_;
    if (entry.waiters.empty()) turns_.erase(chosen);
    next->granted = true;
    release();
  }
  next->wake.send();
}

}  // namespace ov::gateway
