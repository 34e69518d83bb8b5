/*
 * Counts places per key in one mutex-guarded map: take adds to the key's count unless it has
 * reached per_key, and give_back, called through a KeyedPlace's charge, lowers it and erases the
 * key at zero.
 */
#include "admission/keyed_places.h"

#include <utility>

namespace ov::admission {

std::shared_ptr<KeyedPlaces> KeyedPlaces::create(std::size_t per_key) {
  return std::make_shared<KeyedPlaces>(Private{}, per_key);
}

std::optional<KeyedPlace> KeyedPlaces::take(std::string key) {
  {
    std::lock_guard lock(mutex_);
    std::size_t& held = held_[key];
    if (held >= per_key_) return std::nullopt;
    ++held;
  }
  return KeyedPlace(shared_from_this(), std::move(key));
}

std::size_t KeyedPlaces::held(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // An absent key inserts nothing and reports 0.
  const auto found = held_.find(std::string(key));
  return found == held_.end() ? 0 : found->second;
}

void KeyedPlaces::give_back(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(key);
  if (found != held_.end() && --found->second == 0) held_.erase(found);
}

}  // namespace ov::admission
