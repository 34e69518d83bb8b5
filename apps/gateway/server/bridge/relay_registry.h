#pragma once
// The relays running now, by session id, with the bytes each has moved so far: what a clean
// stop of the server records for the sessions it ends. Thread-safe.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/charge.h"

namespace ov::gateway {

/// The bytes a relay has delivered so far in each direction, read while it runs.
struct RelayProgress {
  std::atomic<std::uint64_t> ctrl_to_host{0};
  std::atomic<std::uint64_t> host_to_ctrl{0};
};

class RelayRegistry {
 public:
  /// A relay's place in the registry, given up when dropped. Must not outlive the registry.
  class Entry {
   public:
    const std::shared_ptr<RelayProgress>& progress() const { return progress_; }

   private:
    friend class RelayRegistry;
    struct Giving {
      using Owner = RelayRegistry*;
      using Token = std::uint64_t;
      static void give_back(Owner& registry, Token& key) noexcept { registry->remove(key); }
    };
    Entry(RelayRegistry* registry, std::uint64_t key, std::shared_ptr<RelayProgress> progress)
        : held_(registry, key), progress_(std::move(progress)) {}

    Charge<Giving> held_;
    std::shared_ptr<RelayProgress> progress_;
  };

  /// What one running relay has moved.
  struct Running {
    std::uint32_t session_id = 0;
    std::uint64_t ctrl_to_host = 0;
    std::uint64_t host_to_ctrl = 0;

    friend bool operator==(const Running&, const Running&) = default;
  };

  RelayRegistry() = default;
  RelayRegistry(const RelayRegistry&) = delete;
  RelayRegistry& operator=(const RelayRegistry&) = delete;

  /// Enters the relay of `session_id`.
  Entry add(std::uint32_t session_id);
  /// Every relay running now, in the order they started.
  std::vector<Running> running() const;

 private:
  struct Relay {
    std::uint32_t session_id = 0;
    std::shared_ptr<RelayProgress> progress;
  };

  void remove(std::uint64_t key);

  mutable std::mutex mutex_;
  std::uint64_t next_key_ = 0;
  std::map<std::uint64_t, Relay> relays_;
};

}  // namespace ov::gateway
