/*
 * Takes a session place by raising the shared count in a compare-and-swap loop, never past the
 * limit.
 */
#include "host/state/session_places.h"

#include <utility>

namespace ov::host {

std::optional<SessionPlace> SessionPlaces::take() {
  const std::size_t limit = limit_.load();
  std::size_t now = taken_->load();
  // A failed exchange reloads `now`, so the limit is checked again before each retry.
  do {
    if (now >= limit) return std::nullopt;
  } while (!taken_->compare_exchange_weak(now, now + 1));
  return SessionPlace(taken_);
}

}  // namespace ov::host
