#pragma once
// A counting gate for tasks: at most N holders at once; the others wait without blocking a
// thread. Waiters are served by site, then by source (admission/source_address.h): the next
// place goes to the waiting site served longest ago, and within it to the waiting source
// served longest ago (one not served since it last held nothing counts as never served, such
// ones in the order they came); a source's own waiters go first come first served. The
// gateway puts its password checks behind one, so a burst of sign-ins queues instead of
// filling the blocking pool (and memory) with Argon2id, and a site with many checks queued,
// over one network or many, delays a sign-in from elsewhere only by the checks running when
// it comes, not by all of its own: a fresh network of a busy site never goes ahead of a
// site that has waited.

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

  /// A gate letting `capacity` holders through at once (0 counts as 1).
  explicit AsyncGate(std::size_t capacity);
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  /// Waits for a free place, in the turn of `source` within `site`, and holds it until the
  /// Pass is dropped. Cancelled while waiting: nothing is held (a place handed over
  /// meanwhile goes to the next in turn). The gate must outlive the Pass.
  asio::awaitable<Pass> enter(std::string_view site = {}, std::string_view source = {});

  /// Places held right now.
  std::size_t holders() const;
  /// Tasks waiting for a place right now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool granted = false;  ///< a place was handed to it (under the mutex)
    rt::OneShotSender<void> wake;
  };
  /// Where a site or a source stands in the turns.
  struct Turn {
    std::size_t holding = 0;
    /// When it last got a place (grants are numbered from 1); 0 for never.
    std::uint64_t served = 0;
  };
  struct Source : Turn {
    std::deque<std::shared_ptr<Waiter>> waiters;
  };
  struct Site : Turn {
    /// The sources that hold places or wait for one.
    std::map<std::string, Source, std::less<>> sources;
    /// Its sources with waiters, in the order their first waiter came.
    std::list<std::string> turns;
  };
  /// Whose place it is: the site and the source within it.
  struct Key {
    std::string site;
    std::string source;
  };

  /// Gives back a place that `key` held.
  void leave(const Key& key);
  /// Takes `waiter` of `key` out of the line (it was cancelled before a place came).
  void withdraw(const Key& key, const std::shared_ptr<Waiter>& waiter);
  /// Forgets `source` of `site`, then `site`, when they hold nothing and nobody waits.
  void forget_if_idle(std::map<std::string, Site, std::less<>>::iterator site,
                      std::map<std::string, Source, std::less<>>::iterator source);
  /// Hands the free place to the next waiter in turn (under the mutex; someone waits).
  std::shared_ptr<Waiter> grant_next();

  mutable std::mutex mutex_;
  std::size_t free_;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t grants_ = 0;
  /// The sites that hold places or wait for one.
  std::map<std::string, Site, std::less<>> sites_;
  /// The sites with waiters, in the order their first waiter came.
  std::list<std::string> turns_;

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
