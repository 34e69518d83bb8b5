/*
 * Implements the gate as a mutex-guarded count of free places plus two Lines that order the tasks
 * waiting when none is free. wait_for takes a free place at once, or else queues a Waiter and
 * suspends on its one-shot signal. leave hands a returned place straight to the next waiter chosen
 * by grant_next, or frees it when nobody waits. Every grant is numbered from grants_, and Line
 * stores that number as the served stamp that decides later turns.
 */
#include "gateway/server/async_gate.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <algorithm>

namespace ov::gateway {

namespace {

/// Of the names in `turns` (each a key of `table` with waiters), the one served longest ago;
/// of those never served, the first that came.
template <class Table>
std::list<std::string>::iterator longest_waiting(std::list<std::string>& turns, Table& table) {
  // Requires a non-empty list whose names all have entries in table; the scan starts from the
  // earliest arrival.
  auto chosen = turns.begin();
  std::uint64_t oldest = table.find(*chosen)->second.served;
  // The scan stops once oldest is 0, because nothing beats never served; strict < keeps the
  // earlier arrival on ties. Example: A(7), B(3), C(0) picks C, and A(0), B(0) picks A.
  for (auto turn = std::next(chosen); turn != turns.end() && oldest > 0; ++turn) {
    const std::uint64_t served = table.find(*turn)->second.served;
    if (served < oldest) {
      chosen = turn;
      oldest = served;
    }
  }
  return chosen;
}

}  // namespace

void AsyncGate::Line::take(const Key& key, std::uint64_t grant) {
  // Entries are created on first use with served 0, so a key that was forgotten while idle counts
  // again as never served.
  First& first = firsts_[key.first];
  Second& second = first.seconds[key.second];
  ++first.holding;
  ++second.holding;
  first.served = second.served = grant;
}

void AsyncGate::Line::queue(const Key& key, std::shared_ptr<Waiter> waiter) {
  First& first = firsts_[key.first];
  Second& second = first.seconds[key.second];
  // A second key (or first) that had nobody waiting takes its turn behind every one already
  // waiting.
  if (second.waiters.empty()) {
    if (first.turns.empty()) turns_.push_back(key.first);
    first.turns.push_back(key.second);
  }
  second.waiters.push_back(std::move(waiter));
}

bool AsyncGate::Line::withdraw(const Key& key, const std::shared_ptr<Waiter>& waiter) {
  const auto first = firsts_.find(key.first);
  if (first == firsts_.end()) return false;
  const auto second = first->second.seconds.find(key.second);
  // std::erase returns the number removed; 0 means this waiter is no longer queued under this key.
  if (second == first->second.seconds.end() || std::erase(second->second.waiters, waiter) == 0) {
    return false;
  }
  // Once the last waiter is gone, the key leaves the turn lists, so waits() turns false when no
  // key has waiters.
  if (second->second.waiters.empty()) {
    first->second.turns.remove(key.second);
    if (first->second.turns.empty()) turns_.remove(key.first);
  }
  forget_if_idle(first, second);
  return true;
}

std::shared_ptr<AsyncGate::Waiter> AsyncGate::Line::grant_next(std::uint64_t grant) {
  // Precondition: this line waits. It picks the first key served longest ago, then the second key
  // within it, then that key's oldest waiter.
  const auto first_turn = longest_waiting(turns_, firsts_);
  First& first = firsts_.find(*first_turn)->second;
  const auto second_turn = longest_waiting(first.turns, first.seconds);
  Second& second = first.seconds.find(*second_turn)->second;
  std::shared_ptr<Waiter> next = std::move(second.waiters.front());
  second.waiters.pop_front();
  ++first.holding;
  ++second.holding;
  // Stamping both keys with this grant puts them behind every key served earlier the next time.
  first.served = second.served = grant;
  if (second.waiters.empty()) {
    first.turns.erase(second_turn);
    if (first.turns.empty()) turns_.erase(first_turn);
  }
  return next;
}

void AsyncGate::Line::give_back(const Key& key) {
  const auto first = firsts_.find(key.first);
  if (first == firsts_.end()) return;
  --first->second.holding;
  if (const auto second = first->second.seconds.find(key.second);
      second != first->second.seconds.end()) {
    --second->second.holding;
    forget_if_idle(first, second);
  }
}

void AsyncGate::Line::forget_if_idle(FirstAt first, SecondAt second) {
  // The second key is checked first, so an emptied seconds map lets the first key go too.
  if (second->second.holding == 0 && second->second.waiters.empty()) {
    first->second.seconds.erase(second);
  }
  if (first->second.holding == 0 && first->second.seconds.empty()) firsts_.erase(first);
}

// A capacity of 0 becomes 1, so the gate always admits someone.
AsyncGate::AsyncGate(std::size_t capacity) : free_(capacity == 0 ? 1 : capacity) {}

std::size_t AsyncGate::holders() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t AsyncGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

asio::awaitable<AsyncGate::Pass> AsyncGate::enter(std::string_view site, std::string_view source) {
  return wait_for(Key{false, std::string(site), std::string(source)});
}

asio::awaitable<AsyncGate::Pass> AsyncGate::enter_known(std::string_view user,
                                                        std::string_view site) {
  return wait_for(Key{true, std::string(user), std::string(site)});
}

asio::awaitable<AsyncGate::Pass> AsyncGate::wait_for(Key key) {
  auto signal = rt::oneshot<void>();
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (free_ > 0) {
      --free_;
      ++held_;
      // Grant numbers start at 1, which leaves 0 free to mean never served.
      line_of(key).take(key, ++grants_);
      co_return Pass(this, std::move(key));
    }
    // The waiter is queued under the same lock as the free_ check, so a concurrent leave either
    // sees it or has left a place free.
    waiter->wake = std::move(signal.sender);
    line_of(key).queue(key, waiter);
    ++waiting_;
  }
  bool cancelled = false;
  try {
    co_await signal.receiver.recv();
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
    // A grant may have raced the cancellation; withdraw settles this under the mutex, so nothing
    // stays held when the exception leaves.
    withdraw(key, waiter);
    throw asio::system_error(asio::error::operation_aborted);
  }
  co_return Pass(this, std::move(key));
}

void AsyncGate::withdraw(const Key& key, const std::shared_ptr<Waiter>& waiter) {
  // Whether the place was handed over is decided under the mutex: either it is ours and goes
  // back, or this waiter leaves the line before anyone can hand it one.
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    granted = waiter->granted;
    if (!granted && line_of(key).withdraw(key, waiter)) --waiting_;
  }
  if (granted) leave(key);
}

std::shared_ptr<AsyncGate::Waiter> AsyncGate::grant_next() {
  // Example: while both lines wait, the counter goes 1, 2, 3, and then the fourth grant goes to a
  // stranger and resets it to 0.
  const bool strangers_turn =
      !known_.waits() || (strangers_.waits() && known_in_a_row_ + 1 >= kStrangersTurn);
  if (strangers_turn) {
    known_in_a_row_ = 0;
  } else {
    // The run counts only while strangers wait, so known grants made with no stranger waiting do
    // not shorten a stranger's later wait.
    known_in_a_row_ = strangers_.waits() ? known_in_a_row_ + 1 : 0;
  }
  std::shared_ptr<Waiter> next = (strangers_turn ? strangers_ : known_).grant_next(++grants_);
  --waiting_;
  // withdraw reads this flag under the mutex to tell a place that was handed over from a wait
  // still queued.
  next->granted = true;
  return next;
}

void AsyncGate::leave(const Key& key) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    // A returned place goes straight to a waiter, so held_ and free_ stay unchanged and no new
    // arrival can take it first.
    if (known_.waits() || strangers_.waits()) {
      next = grant_next();
    } else {
      --held_;
      ++free_;
    }
    line_of(key).give_back(key);
  }
  // The waiter is woken outside the mutex.
  if (next) next->wake.send();
}

}  // namespace ov::gateway
