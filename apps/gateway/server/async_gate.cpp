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
  auto chosen = turns.begin();
  std::uint64_t oldest = table.find(*chosen)->second.served;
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
  auto signal = rt::oneshot<void>();
  auto waiter = std::make_shared<Waiter>();
  Key key{std::string(site), std::string(source)};
  {
    std::lock_guard lock(mutex_);
    Site& at = sites_[key.site];
    Source& from = at.sources[key.source];
    if (free_ > 0) {
      --free_;
      ++held_;
      ++at.holding;
      ++from.holding;
      at.served = from.served = ++grants_;
      co_return Pass(this, std::move(key));
    }
    waiter->wake = std::move(signal.sender);
    // A source (or site) that had nobody waiting takes its turn behind every one already
    // waiting.
    if (from.waiters.empty()) {
      if (at.turns.empty()) turns_.push_back(key.site);
      at.turns.push_back(key.source);
    }
    from.waiters.push_back(waiter);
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

void AsyncGate::forget_if_idle(std::map<std::string, Site, std::less<>>::iterator site,
                               std::map<std::string, Source, std::less<>>::iterator source) {
  if (source->second.holding == 0 && source->second.waiters.empty()) {
    site->second.sources.erase(source);
  }
  if (site->second.holding == 0 && site->second.sources.empty()) sites_.erase(site);
}

void AsyncGate::withdraw(const Key& key, const std::shared_ptr<Waiter>& waiter) {
  // Whether the place was handed over is decided under the mutex: either it is ours and goes
  // back, or this waiter leaves the line before anyone can hand it one.
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    granted = waiter->granted;
    const auto site = sites_.find(key.site);
    if (!granted && site != sites_.end()) {
      const auto source = site->second.sources.find(key.source);
      if (source != site->second.sources.end() && std::erase(source->second.waiters, waiter) > 0) {
        --waiting_;
        if (source->second.waiters.empty()) {
          site->second.turns.remove(key.source);
          if (site->second.turns.empty()) turns_.remove(key.site);
        }
        forget_if_idle(site, source);
      }
    }
  }
  if (granted) leave(key);
}

std::shared_ptr<AsyncGate::Waiter> AsyncGate::grant_next() {
  const auto site_turn = longest_waiting(turns_, sites_);
  Site& site = sites_.find(*site_turn)->second;
  const auto source_turn = longest_waiting(site.turns, site.sources);
  Source& source = site.sources.find(*source_turn)->second;
  std::shared_ptr<Waiter> next = std::move(source.waiters.front());
  source.waiters.pop_front();
  --waiting_;
  ++site.holding;
  ++source.holding;
  site.served = source.served = ++grants_;
  if (source.waiters.empty()) {
    site.turns.erase(source_turn);
    if (site.turns.empty()) turns_.erase(site_turn);
  }
  next->granted = true;
  return next;
}

void AsyncGate::leave(const Key& key) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (turns_.empty()) {
      --held_;
      ++free_;
    } else {
      next = grant_next();
    }
    if (const auto site = sites_.find(key.site); site != sites_.end()) {
      --site->second.holding;
      if (const auto source = site->second.sources.find(key.source);
          source != site->second.sources.end()) {
        --source->second.holding;
        forget_if_idle(site, source);
      }
    }
  }
  if (next) next->wake.send();
}

}  // namespace ov::gateway
