#pragma once
// Places counted by key (a source address, a user): at most so many held under one key at
// once, each given back when its holder drops it. The table holds only keys with a place
// taken, so it is as large as the connections holding them.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/charge.h"

namespace ov::admission {

class KeyedPlace;

/// Thread-safe; shared by the places it gives.
class KeyedPlaces : public std::enable_shared_from_this<KeyedPlaces> {
  struct Private {};

 public:
  static std::shared_ptr<KeyedPlaces> create(std::size_t per_key);
  KeyedPlaces(Private, std::size_t per_key) : per_key_(per_key) {}

  /// A place under `key`, or none when `per_key` are held under it.
  std::optional<KeyedPlace> take(std::string key);
  /// Places held under `key` now.
  std::size_t held(std::string_view key) const;
  std::size_t per_key() const { return per_key_; }

 private:
  friend class KeyedPlace;
  void give_back(const std::string& key);

  const std::size_t per_key_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> held_;
};

/// One place under a key, given back when dropped.
class KeyedPlace {
 private:
  friend class KeyedPlaces;
  struct Giving {
    using Owner = std::shared_ptr<KeyedPlaces>;
    using Token = std::string;
    static void give_back(Owner& places, Token& key) noexcept { places->give_back(key); }
  };
  KeyedPlace(std::shared_ptr<KeyedPlaces> places, std::string key)
      : held_(std::move(places), std::move(key)) {}

  Charge<Giving> held_;
};

}  // namespace ov::admission
