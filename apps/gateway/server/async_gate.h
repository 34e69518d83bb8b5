#pragma once
// A counting gate for tasks: at most N holders at once; the others wait without blocking a
// thread. Waiters stand in one of two lines: known pairs (a user signing in again from a site
// it signed in from lately) by user, then by site; strangers by site, then by source
// (admission/source_address.h). Within a line the next place goes to the waiting first key
// served longest ago, and within it to the waiting second key served longest ago (one not
// served since it last held nothing counts as never served, such ones in the order they
// came); a second key's own waiters go first come first served. Known pairs go first, but
// while both lines wait every kStrangersTurn-th place goes to a stranger, so that a flood
// under a known pair cannot keep strangers out. The gateway puts its password checks behind
// one, so a burst of sign-ins queues instead of filling the blocking pool (and memory) with
// Argon2id; a returning user waits for the checks running and other returning users' turns,
// not for the strangers queued; and a site with many checks queued, over one network or
// many, delays a stranger's sign-in from elsewhere only by the checks running when it comes,
// not by all of its own: a fresh network of a busy site never goes ahead of a site that has
// waited.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/charge.h"
#include "runtime/oneshot.h"

namespace ov::gateway {

class AsyncGate {
 public:
  class Pass;

  /// While both lines wait, every this many-th place goes to a stranger.
  static constexpr std::size_t kStrangersTurn = 4;

  /// A gate letting `capacity` holders through at once (0 counts as 1).
  explicit AsyncGate(std::size_t capacity);
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  /// Waits for a free place as a stranger, in the turn of `source` within `site`, and holds it
  /// until the Pass is dropped. Cancelled while waiting: nothing is held (a place handed over
  /// meanwhile goes to the next in turn). The gate must outlive the Pass.
  asio::awaitable<Pass> enter(std::string_view site = {}, std::string_view source = {});
  /// The same for a known pair: ahead of strangers (but for their turn), in the turn of `site`
  /// within `user`.
  asio::awaitable<Pass> enter_known(std::string_view user, std::string_view site);

  /// Places held right now.
  std::size_t holders() const;
  /// Tasks waiting for a place right now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool granted = false;  ///< a place was handed to it (under the mutex)
    rt::OneShotSender<void> wake;
  };
  /// Whose place it is: its line, the first key and the second key within it.
  struct Key {
    bool known = false;
    std::string first;
    std::string second;
  };
  /// Waiters in turns by a first key, then by a second key within it (under the gate's mutex).
  class Line {
   public:
    bool waits() const { return !turns_.empty(); }
    /// Notes a place that `key` took at once, as grant number `grant`.
    void take(const Key& key, std::uint64_t grant);
    /// Puts `waiter` of `key` at the end of its line.
    void queue(const Key& key, std::shared_ptr<Waiter> waiter);
    /// Takes `waiter` of `key` out of the line; false when it was not there.
    bool withdraw(const Key& key, const std::shared_ptr<Waiter>& waiter);
    /// The next waiter in turn, its place taken as grant number `grant` (someone waits).
    std::shared_ptr<Waiter> grant_next(std::uint64_t grant);
    /// Gives back a place that `key` held.
    void give_back(const Key& key);

   private:
    /// Where a first or a second key stands in the turns.
    struct Turn {
      std::size_t holding = 0;
      /// When it last got a place (grants are numbered from 1); 0 for never.
      std::uint64_t served = 0;
    };
    struct Second : Turn {
      std::deque<std::shared_ptr<Waiter>> waiters;
    };
    struct First : Turn {
      /// The second keys that hold places or wait for one.
      std::map<std::string, Second, std::less<>> seconds;
      /// Its second keys with waiters, in the order their first waiter came.
      std::list<std::string> turns;
    };
    using FirstAt = std::map<std::string, First, std::less<>>::iterator;
    using SecondAt = std::map<std::string, Second, std::less<>>::iterator;

    /// Forgets `second` of `first`, then `first`, when they hold nothing and nobody waits.
    void forget_if_idle(FirstAt first, SecondAt second);

    /// The first keys that hold places or wait for one.
    std::map<std::string, First, std::less<>> firsts_;
    /// The first keys with waiters, in the order their first waiter came.
    std::list<std::string> turns_;
  };

  /// Waits for a place as `key`.
  asio::awaitable<Pass> wait_for(Key key);
  Line& line_of(const Key& key) { return key.known ? known_ : strangers_; }
  /// Gives back a place that `key` held.
  void leave(const Key& key);
  /// Takes `waiter` of `key` out of the line (it was cancelled before a place came).
  void withdraw(const Key& key, const std::shared_ptr<Waiter>& waiter);
  /// Hands the free place to the next waiter in turn (under the mutex; someone waits).
  std::shared_ptr<Waiter> grant_next();

  mutable std::mutex mutex_;
  std::size_t free_;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t grants_ = 0;
  Line known_;
  Line strangers_;
  /// Places handed to known pairs in a row while strangers waited.
  std::size_t known_in_a_row_ = 0;

  struct Giving {
    using Owner = AsyncGate*;
    using Token = Key;
    static void give_back(Owner& gate, Token& key) noexcept { gate->leave(key); }
  };
};

class AsyncGate::Pass {
 public:
  Pass() = default;

 private:
  friend class AsyncGate;
  Pass(AsyncGate* gate, Key key) : held_(gate, std::move(key)) {}

  Charge<Giving> held_;
};

}  // namespace ov::gateway
