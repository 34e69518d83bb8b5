#include "host/state/session_places.h"

#include <utility>

namespace ov::host {

SessionPlace& SessionPlace::operator=(SessionPlace&& other) noexcept {
  if (this != &other) {
    give_back();
    taken_ = std::move(other.taken_);
  }
  return *this;
}

SessionPlace::~SessionPlace() { give_back(); }

void SessionPlace::give_back() {
  if (taken_) taken_->fetch_sub(1);
  taken_.reset();
}

std::optional<SessionPlace> SessionPlaces::take() {
  const std::size_t limit = limit_.load();
  std::size_t now = taken_->load();
  do {
    if (now >= limit) return std::nullopt;
  } while (!taken_->compare_exchange_weak(now, now + 1));
  return SessionPlace(taken_);
}

}  // namespace ov::host
