#pragma once
// A one-slot mailbox: put() from any thread (plain OS threads included) replaces a value
// not yet taken; one consumer takes it. Copies of a Mailbox share the slot. Waits consume
// nothing when cancelled.

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/wait_queue.h"

namespace ov::rt {

template <class T>
class Mailbox {
  struct Core {
    std::mutex m;
    std::optional<T> slot;
    bool closed = false;
    detail::WaitQueue ready;
  };

 public:
  /// A new, empty, open mailbox.
  Mailbox() : core_(std::make_shared<Core>()) {}

  /// Stores `value`, dropping a value not yet taken; returns whether it replaced one. After
  /// close() the value is dropped and false returned. The lock is held only for the exchange.
  bool put(T value) {
    std::optional<T> old;
    {
      std::lock_guard lock(core_->m);
      if (core_->closed) return false;
      old.swap(core_->slot);
      core_->slot.emplace(std::move(value));
    }
    core_->ready.notify_all();
    return old.has_value();
  }
  /// Takes the value if there is one, leaving the slot empty.
  std::optional<T> try_take() {
    std::lock_guard lock(core_->m);
    return std::exchange(core_->slot, std::nullopt);
  }
  /// Whether a value waits in the slot.
  bool has_value() const {
    std::lock_guard lock(core_->m);
    return core_->slot.has_value();
  }
  /// Waits for a value and takes it; std::nullopt once closed and empty.
  asio::awaitable<std::optional<T>> take() {
    auto core = core_;
    for (;;) {
      auto seen = core->ready.epoch();
      {
        std::lock_guard lock(core->m);
        if (core->slot) co_return std::exchange(core->slot, std::nullopt);
        if (core->closed) co_return std::nullopt;
      }
      co_await core->ready.wait(seen);
    }
  }
  /// Completes when take() would not wait (a value is there, or closed); takes nothing.
  asio::awaitable<void> ready() {
    auto core = core_;
    for (;;) {
      auto seen = core->ready.epoch();
      {
        std::lock_guard lock(core->m);
        if (core->slot || core->closed) co_return;
      }
      co_await core->ready.wait(seen);
    }
  }
  /// Refuses further puts; a value already there can still be taken.
  void close() {
    {
      std::lock_guard lock(core_->m);
      core_->closed = true;
    }
    core_->ready.notify_all();
  }
  bool is_closed() const {
    std::lock_guard lock(core_->m);
    return core_->closed;
  }
  friend bool operator==(const Mailbox& a, const Mailbox& b) { return a.core_ == b.core_; }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ov::rt
