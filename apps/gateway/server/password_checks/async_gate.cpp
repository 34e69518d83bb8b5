/*
 * The gate keeps its free count, grant counter and two Lines under one mutex. wait_for takes a
 * free place at once, or queues a Waiter and awaits its one-shot. leave hands its place straight
 * to the waiter grant_next picks, so free_ never rises while anyone waits, or frees it when nobody
 * does. Each grant gets a fresh number from grants_, which nodes keep as served to order later
 * turns.
 */
#include "gateway/server/password_checks/async_gate.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <algorithm>
#include <functional>

namespace ov::gateway {

namespace {

/// A known user's two kinds of keys, named so that its sources rank first.
constexpr std::string_view kKnownSource = "1 source";
constexpr std::string_view kKnownSite = "2 site";

}  // namespace

// Makes each level's node as needed and stamps every level with this grant, so each ancestor of
// the key counts as served now too.
void AsyncGate::Line::take(const std::vector<std::string>& path, std::uint64_t grant) {
  Node* node = &root_;
  for (std::size_t level = 0; level < path.size(); ++level) {
    node = &below(*node, path, level);
    ++node->holding;
    node->served = grant;
  }
}

void AsyncGate::Line::queue(const std::vector<std::string>& path, std::shared_ptr<Waiter> waiter) {
  queue_at(root_, path, 0, std::move(waiter));
}

bool AsyncGate::Line::withdraw(const std::vector<std::string>& path,
                               const std::shared_ptr<Waiter>& waiter) {
  return withdraw_at(root_, path, 0, waiter);
}

std::shared_ptr<AsyncGate::Waiter> AsyncGate::Line::grant_next(std::uint64_t grant) {
  return grant_at(root_, 0, grant);
}

void AsyncGate::Line::give_back(const std::vector<std::string>& path) {
  give_back_at(root_, path, 0);
}

// try_emplace makes the entry once, and name views the map's own key string. A new node starts
// from any mark kept for this prefix, the first level+1 names of path.
AsyncGate::Line::Node& AsyncGate::Line::below(Node& node, Path path, std::size_t level) {
  const auto [at, made] = node.below.try_emplace(path[level]);
  if (made) {
    at->second = std::make_unique<Node>();
    at->second->name = at->first;
    at->second->served = marks_.take(path.first(level + 1));
  }
  return *at->second;
}

void AsyncGate::Line::queue_at(Node& node, Path path, std::size_t level,
                               std::shared_ptr<Waiter> waiter) {
  if (level == path.size()) {
    node.waiters.push_back(std::move(waiter));
    return;
  }
  Node& next = below(node, path, level);
  // A key that had nobody waiting takes its turn behind every one already waiting.
  if (!next.waits()) node.turns.push_back(&next);
  queue_at(next, path, level + 1, std::move(waiter));
}

// Recurses first. Only after the waiter is found does each level, on the way back up, drop the
// child from its turns once nothing below waits, then forget it if it also holds nothing.
bool AsyncGate::Line::withdraw_at(Node& node, Path path, std::size_t level,
                                  const std::shared_ptr<Waiter>& waiter) {
  if (level == path.size()) return std::erase(node.waiters, waiter) > 0;
  const auto at = node.below.find(path[level]);
  if (at == node.below.end() || !withdraw_at(*at->second, path, level + 1, waiter)) return false;
  if (!at->second->waits()) node.turns.remove(at->second.get());
  forget_if_idle(node, at, path, level);
  return true;
}

std::shared_ptr<AsyncGate::Waiter> AsyncGate::Line::grant_at(Node& node, std::size_t level,
                                                             std::uint64_t grant) {
  // No turns means the last level, whose deque holds the waiters; callers come here only when
  // someone waits.
  if (node.turns.empty()) {
    std::shared_ptr<Waiter> next = std::move(node.waiters.front());
    node.waiters.pop_front();
    return next;
  }
  // The chosen child is counted as holding and stamped before descending. It leaves the turns only
  // when nothing below it waits.
  const Turn turn = next_turn(node, level);
  Node& next = **turn;
  ++next.holding;
  next.served = grant;
  std::shared_ptr<Waiter> waiter = grant_at(next, level + 1, grant);
  if (!next.waits()) node.turns.erase(turn);
  return waiter;
}

// Ranked picks the least name. Otherwise one pass finds the first never-served child in arrival
// order and the child with the least served number. With children served at 7 and 3 and one new
// child, the new one and the one served at 3 alternate.
AsyncGate::Line::Turn AsyncGate::Line::next_turn(Node& node, std::size_t level) {
  std::list<Node*>& turns = node.turns;
  if (orders_[level] == Order::Ranked) {
    return std::ranges::min_element(turns, std::less<>{}, &Node::name);
  }
  Turn first_new = turns.end();
  Turn longest_ago = turns.end();
  for (Turn turn = turns.begin(); turn != turns.end(); ++turn) {
    const std::uint64_t served = (*turn)->served;
    if (served == 0) {
      if (first_new == turns.end()) first_new = turn;
    } else if (longest_ago == turns.end() || served < (*longest_ago)->served) {
      longest_ago = turn;
    }
  }
  if (first_new == turns.end()) return longest_ago;
  if (longest_ago == turns.end()) return first_new;
  // Both sorts wait: they take turns, so that neither a stream of keys never seen nor a crowd
  // served over and over keeps the other sort waiting.
  return std::exchange(node.new_next, !node.new_next) ? first_new : longest_ago;
}

// Decrements holding top-down, then forgets idle children bottom-up on the way back. A key that is
// not found stops the walk.
void AsyncGate::Line::give_back_at(Node& node, Path path, std::size_t level) {
  if (level == path.size()) return;
  const auto at = node.below.find(path[level]);
  if (at == node.below.end()) return;
  --at->second->holding;
  give_back_at(*at->second, path, level + 1);
  forget_if_idle(node, at, path, level);
}

// The mark is kept before erasing, so a key that returns soon stands among the served. The known
// line's default marks keep nothing.
void AsyncGate::Line::forget_if_idle(Node& node, NodeAt at, Path path, std::size_t level) {
  if (at->second->holding > 0 || at->second->waits()) return;
  marks_.keep(path.first(level + 1), at->second->served);
  node.below.erase(at);
}

AsyncGate::AsyncGate(std::size_t capacity) : AsyncGate(capacity, ServedMemoryPolicy{.marks = 0}) {}

// lines_ follows LineId. The known line ranks its middle level, sources before sites; the
// strangers' line turns at all three levels and keeps marks.
AsyncGate::AsyncGate(std::size_t capacity, ServedMemoryPolicy memory, ServedMarks::Now now)
    : free_(capacity == 0 ? 1 : capacity),
      lines_{
          Line({Order::Turns, Order::Ranked, Order::Turns}),
          Line({Order::Turns, Order::Turns, Order::Turns}, ServedMarks(memory, std::move(now)))} {}

std::size_t AsyncGate::holders() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t AsyncGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

asio::awaitable<AsyncGate::Pass> AsyncGate::enter(std::string_view network, std::string_view site,
                                                  std::string_view source) {
  return wait_for(Key{kStrangers, {std::string(network), std::string(site), std::string(source)}});
}

asio::awaitable<AsyncGate::Pass> AsyncGate::enter_known_source(std::string_view user,
                                                               std::string_view source) {
  return wait_for(Key{kKnown, {std::string(user), std::string(kKnownSource), std::string(source)}});
}

asio::awaitable<AsyncGate::Pass> AsyncGate::enter_known_site(std::string_view user,
                                                             std::string_view site) {
  return wait_for(Key{kKnown, {std::string(user), std::string(kKnownSite), std::string(site)}});
}

// On a free place the take is noted under a new grant number and the Pass is returned at once.
// Otherwise the waiter sleeps until leave hands it a place already counted in held_, so waking
// takes no lock.
asio::awaitable<AsyncGate::Pass> AsyncGate::wait_for(Key key) {
  auto signal = rt::oneshot<void>();
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (free_ > 0) {
      --free_;
      ++held_;
      line_of(key).take(key.path, ++grants_);
      co_return Pass(this, std::move(key));
    }
    waiter->wake = std::move(signal.sender);
    line_of(key).queue(key.path, waiter);
    ++waiting_;
  }
  bool cancelled = false;
  try {
    co_await signal.receiver.recv();
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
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
    if (!granted && line_of(key).withdraw(key.path, waiter)) --waiting_;
  }
  // leave is called after unlocking because it locks the mutex itself.
  if (granted) leave(key);
}

// Known users get the place unless none wait, or unless strangers wait and this would be the
// kStrangersTurn-th known grant in a row. With 4, that is three known grants, then a stranger.
std::shared_ptr<AsyncGate::Waiter> AsyncGate::grant_next() {
  Line& known = lines_[kKnown];
  Line& strangers = lines_[kStrangers];
  const bool strangers_turn =
      !known.waits() || (strangers.waits() && known_in_a_row_ + 1 >= kStrangersTurn);
  if (strangers_turn) {
    known_in_a_row_ = 0;
  } else {
    known_in_a_row_ = strangers.waits() ? known_in_a_row_ + 1 : 0;
  }
  std::shared_ptr<Waiter> next = (strangers_turn ? strangers : known).grant_next(++grants_);
  // The leaver's place passes on, so held_ and free_ stay as they are. granted is set under the
  // mutex so that a racing withdraw gives the place back.
  --waiting_;
  next->granted = true;
  return next;
}

void AsyncGate::leave(const Key& key) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    // Any waiter in either line takes this place over directly.
    if (std::ranges::any_of(lines_, std::mem_fn(&Line::waits))) {
      next = grant_next();
    } else {
      --held_;
      ++free_;
    }
    line_of(key).give_back(key.path);
  }
  if (next) next->wake.send();
}

}  // namespace ov::gateway
