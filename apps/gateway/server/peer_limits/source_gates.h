#pragma once
// A counting gate per source: at most so many of one source's tasks hold it at once, the
// others wait their turn without a thread. The gateway serves one source's registrations
// through it: each is a few store calls, and a source that registers as fast as the store
// can write would otherwise fill the blocking pool's queue ahead of everyone else's sign-in.
// The table holds only sources with a task waiting or holding, so it is as large as the
// connections that use it.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/charge.h"
#include "gateway/server/password_checks/async_gate.h"

namespace ov::gateway {

class SourceGates {
 public:
  class Pass;

  /// `per_source` holders a source at once (0 counts as 1).
  explicit SourceGates(std::size_t per_source) : per_source_(per_source) {}
  SourceGates(const SourceGates&) = delete;
  SourceGates& operator=(const SourceGates&) = delete;

  /// Waits for a place of `source` and holds it until the Pass is dropped. Cancelled while
  /// waiting: nothing is held (AsyncGate::enter). The gates must outlive the Pass.
  asio::awaitable<Pass> enter(std::string source);

  /// Sources with a task waiting or holding now.
  std::size_t sources() const;

 private:
  struct Entry {
    explicit Entry(std::size_t capacity) : gate(capacity) {}
    AsyncGate gate;
    std::size_t users = 0;  ///< waiting or holding, under the table's mutex
  };

  std::shared_ptr<Entry> join(const std::string& source);
  void leave(const std::string& source, const std::shared_ptr<Entry>& entry);

  const std::size_t per_source_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

/// A place in one source's gate; leaves the gate, then the table, when dropped.
class SourceGates::Pass {
 public:
  Pass() = default;

 private:
  friend class SourceGates;
  struct Seat {
    std::string source;
    std::shared_ptr<Entry> entry;
    AsyncGate::Pass pass;
  };
  struct Giving {
    using Owner = SourceGates*;
    using Token = Seat;
    static void give_back(Owner& gates, Token& seat) noexcept {
      seat.pass = AsyncGate::Pass();  // the gate first, then the table that holds it
      gates->leave(seat.source, seat.entry);
    }
  };
  Pass(SourceGates* gates, Seat seat) : held_(gates, std::move(seat)) {}

  Charge<Giving> held_;
};

}  // namespace ov::gateway
