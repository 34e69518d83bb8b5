/*
 * Tracks running relays in a map keyed by a rising counter, so snapshots come out in start order;
 * add returns an Entry whose drop calls remove, and running reads each relay's atomic counts under
 * the mutex.
 */
#include "gateway/server/bridge/relay_registry.h"

#include <utility>

namespace ov::gateway {

RelayRegistry::Entry RelayRegistry::add(std::uint32_t session_id) {
  auto progress = std::make_shared<RelayProgress>();
  std::lock_guard lock(mutex_);
  // Keyed by counter, not session id, so two relays of one session both stay entered.
  const std::uint64_t key = next_key_++;
  relays_.emplace(key, Relay{session_id, progress});
  return Entry(this, key, std::move(progress));
}

std::vector<RelayRegistry::Running> RelayRegistry::running() const {
  std::vector<Running> out;
  std::lock_guard lock(mutex_);
  out.reserve(relays_.size());
  for (const auto& [key, relay] : relays_) {
    out.push_back({relay.session_id, relay.progress->ctrl_to_host.load(),
                   relay.progress->host_to_ctrl.load()});
  }
  return out;
}

void RelayRegistry::remove(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  relays_.erase(key);
}

}  // namespace ov::gateway
