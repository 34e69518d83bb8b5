#pragma once
// A counting gate for tasks: at most N holders at once; the others wait without blocking a
// thread, in one of two lines. Users known from where they sign in (a source or a site they
// signed in from lately) take turns by user; within a user, its checks from its known sources
// go before those from its known sites, each kind in turns by source or by site. So guesses
// under a user's name from the rest of its site stay behind its own address, and one user's
// checks, right or wrong, hold another known user back by a turn or two at most; only the
// user's own checks from where it signed in, which its source's lock-outs bound unless they
// carry its password, go before its checks from its site. Strangers take turns by network,
// then by site, then by source (admission/source_address.h: an IPv6 /32, /48 and /64, an IPv4
// /16, /24 and address). While both lines wait, every kStrangersTurn-th place goes to a
// stranger, so that no crowd of known users keeps strangers out.
//
// The turns at each level (but a user's two kinds): the keys with waiters are of two sorts,
// those never served, in the order they came, and those served, the one served longest ago
// first; while both sorts wait they take turns. The last key's own waiters go first come first
// served. So, whatever comes later, a key waits for at most one turn of the key above it more
// than twice the keys ahead of it when it came: a key never served for the keys never served
// that waited before it, a served key for the keys the gate knew then (waiting, holding or
// marked) that were served before it. Those that come later go behind it: new keys among the
// never served, and keys served since were served after it. A stranger's key that holds
// nothing and has nobody waiting keeps when it was last served for a while (served_marks.h),
// so that a network, site or source queueing again right after each check stands among the
// served: a crowd checked over and over holds a new key back by a turn at most, and a flood of
// keys never seen holds back one served lately by a turn at most. A known key that holds
// nothing and has nobody waiting is forgotten: it comes back as never served.
//
// The gateway puts its password checks behind one, so that a burst of sign-ins queues instead
// of filling the blocking pool (and memory) with Argon2id.

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/charge.h"
#include "gateway/server/password_checks/served_marks.h"
#include "runtime/oneshot.h"

namespace ov::gateway {

class AsyncGate {
 public:
  class Pass;

  /// While strangers and known users wait, every this many-th place goes to a stranger.
  static constexpr std::size_t kStrangersTurn = 4;

  /// A gate letting `capacity` holders through at once (0 counts as 1).
  explicit AsyncGate(std::size_t capacity);
  /// The same, strangers' networks, sites and sources keeping their last turn by `memory` once
  /// they hold nothing and nobody of theirs waits (served_marks.h), the time told by `now`.
  AsyncGate(std::size_t capacity, ServedMemoryPolicy memory,
            ServedMarks::Now now = ServedMarks::Clock::now);
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  /// Waits for a free place as a stranger, in the turn of `network`, of `site` within it and of
  /// `source` within that, and holds it until the Pass is dropped. Cancelled while waiting:
  /// nothing is held (a place handed over meanwhile goes to the next in turn). The gate must
  /// outlive the Pass.
  asio::awaitable<Pass> enter(std::string_view network = {}, std::string_view site = {},
                              std::string_view source = {});
  /// The same for a user known from its source: among known users (ahead of strangers but for
  /// their turn) in the turn of `user`, within it ahead of its known sites, in the turn of
  /// `source`.
  asio::awaitable<Pass> enter_known_source(std::string_view user, std::string_view source);
  /// The same for a user known from its site: in the turn of `user`, within it after its known
  /// sources, in the turn of `site`.
  asio::awaitable<Pass> enter_known_site(std::string_view user, std::string_view site);

  /// Places held right now.
  std::size_t holders() const;
  /// Tasks waiting for a place right now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool granted = false;  ///< a place was handed to it (under the mutex)
    rt::OneShotSender<void> wake;
  };
  /// The lines: known users, then strangers.
  enum LineId : std::size_t { kKnown, kStrangers, kLines };
  /// Whose place it is: its line and its keys from the first level down.
  struct Key {
    std::size_t line = kStrangers;
    std::vector<std::string> path;
  };
  /// How a level of a line orders its keys with waiters.
  enum class Order : std::uint8_t {
    /// Keys never served, first come first, and keys served, longest ago first, take turns.
    Turns,
    /// The least name first: a known user's sources before its sites.
    Ranked,
  };
  /// Waiters in turns by their keys, level by level (under the gate's mutex). Every key of a
  /// line has as many levels as the line has orders.
  class Line {
   public:
    /// A line whose levels go by `orders`, its keys keeping their last turn by `marks` after
    /// the line forgets them.
    explicit Line(std::vector<Order> orders, ServedMarks marks = {})
        : orders_(std::move(orders)), marks_(std::move(marks)) {}

    bool waits() const { return !root_.turns.empty(); }
    /// Notes a place that `path` took at once, as grant number `grant`.
    void take(const std::vector<std::string>& path, std::uint64_t grant);
    /// Puts `waiter` of `path` at the end of its line.
    void queue(const std::vector<std::string>& path, std::shared_ptr<Waiter> waiter);
    /// Takes `waiter` of `path` out of the line; false when it was not there.
    bool withdraw(const std::vector<std::string>& path, const std::shared_ptr<Waiter>& waiter);
    /// The next waiter in turn, its place taken as grant number `grant` (someone waits).
    std::shared_ptr<Waiter> grant_next(std::uint64_t grant);
    /// Gives back a place that `path` held.
    void give_back(const std::vector<std::string>& path);

   private:
    /// A key at one level: where it stands in the turns of the key above it.
    struct Node {
      /// Its own name (the key of the map above that holds it).
      std::string_view name;
      std::size_t holding = 0;
      /// When it last got a place (grants are numbered from 1); 0 for never.
      std::uint64_t served = 0;
      /// The keys below it that hold places or wait for one.
      std::map<std::string, std::unique_ptr<Node>, std::less<>> below;
      /// Those with waiters, in the order their first waiter came.
      std::list<Node*> turns;
      /// While keys below never served and keys below served both wait: whether the next turn
      /// is a never-served one's.
      bool new_next = true;
      /// At the last level: its waiters, first come first served.
      std::deque<std::shared_ptr<Waiter>> waiters;

      bool waits() const { return !turns.empty() || !waiters.empty(); }
    };
    using Path = std::span<const std::string>;
    using NodeAt = std::map<std::string, std::unique_ptr<Node>, std::less<>>::iterator;
    using Turn = std::list<Node*>::iterator;

    // Each of these works on `node`, whose key is the first `level` names of `path`, and the
    // keys below it.

    /// The key of `path` one level below `node`, made (with its mark) when it is not there.
    Node& below(Node& node, Path path, std::size_t level);
    void queue_at(Node& node, Path path, std::size_t level, std::shared_ptr<Waiter> waiter);
    bool withdraw_at(Node& node, Path path, std::size_t level,
                     const std::shared_ptr<Waiter>& waiter);
    std::shared_ptr<Waiter> grant_at(Node& node, std::size_t level, std::uint64_t grant);
    /// Whose turn it is among the keys below `node` with waiters (someone waits).
    Turn next_turn(Node& node, std::size_t level);
    void give_back_at(Node& node, Path path, std::size_t level);
    /// Forgets `at`, the key of `path` below `node`, when it holds nothing and nobody waits,
    /// keeping its mark.
    void forget_if_idle(Node& node, NodeAt at, Path path, std::size_t level);

    std::vector<Order> orders_;
    Node root_;
    ServedMarks marks_;
  };

  /// Waits for a place as `key`.
  asio::awaitable<Pass> wait_for(Key key);
  Line& line_of(const Key& key) { return lines_[key.line]; }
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
  std::array<Line, kLines> lines_;
  /// Places handed to known users in a row while strangers waited.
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
