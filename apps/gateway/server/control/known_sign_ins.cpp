/*
 * Keeps two bounded tables of when each user last signed in from a place, one for sources and one
 * for sites, behind one mutex; remember writes both and known asks the source table first. Each
 * Pairs keeps a list ordered from least recently used and a per-user vector of iterators into that
 * list. Renewing moves a pair to the back of both, and drop erases it from both, so the two stay
 * in step.
 */
#include "gateway/server/control/known_sign_ins.h"

#include <algorithm>

namespace ov::gateway {

void KnownSignIns::remember(std::string_view user, std::string_view source, std::string_view site,
                            Clock::time_point now) {
  // With either bound at zero nothing may be kept, and the eviction below would otherwise drop
  // from an empty list.
  if (policy_.sites_per_user == 0 || policy_.pairs == 0) return;
  std::lock_guard lock(mutex_);
  sources_.remember(policy_, user, source, now);
  sites_.remember(policy_, user, site, now);
}

KnownSignIns::Known KnownSignIns::known(std::string_view user, std::string_view source,
                                        std::string_view site, Clock::time_point now) const {
  const auto lately = [&](std::optional<Clock::time_point> signed_in) {
    // Strictly less: a sign-in exactly `known_for` before `now` no longer counts.
    return signed_in && now - *signed_in < policy_.known_for;
  };
  std::lock_guard lock(mutex_);
  if (lately(sources_.signed_in(user, source))) return Known::Source;
  if (lately(sites_.signed_in(user, site))) return Known::Site;
  return Known::None;
}

std::size_t KnownSignIns::size() const {
  std::lock_guard lock(mutex_);
  return sources_.size() + sites_.size();
}

void KnownSignIns::Pairs::remember(const KnownSignInPolicy& policy, std::string_view user,
                                   std::string_view place, Clock::time_point now) {
  if (const auto own = by_user_.find(user); own != by_user_.end()) {
    std::vector<PairAt>& places = own->second;
    const auto same =
        std::ranges::find_if(places, [&](PairAt pair) { return pair->place == place; });
    if (same != places.end()) {
      const PairAt pair = *same;
      pair->signed_in = now;
      // splice moves the node without invalidating it, so the iterators held in by_user_ stay
      // valid.
      pairs_.splice(pairs_.end(), pairs_, pair);
      places.erase(same);
      places.push_back(pair);
      return;
    }
    // A user at its own bound loses its least recently used place, the front of its vector.
    if (places.size() >= policy.sites_per_user) drop(places.front());
  }
  // The total bound is checked after the per-user drop and may evict another user's pair.
  if (pairs_.size() >= policy.pairs) drop(pairs_.begin());
  pairs_.push_back(Pair{std::string(user), std::string(place), now});
  // Looked up again because drop may have erased this user's entry: with sites_per_user 1, its
  // only pair goes and so does its map entry.
  auto own = by_user_.find(user);
  if (own == by_user_.end()) own = by_user_.emplace(std::string(user), std::vector<PairAt>{}).first;
  own->second.push_back(std::prev(pairs_.end()));
}

std::optional<KnownSignIns::Clock::time_point> KnownSignIns::Pairs::signed_in(
    std::string_view user, std::string_view place) const {
  const auto own = by_user_.find(user);
  if (own == by_user_.end()) return std::nullopt;
  const auto same =
      std::ranges::find_if(own->second, [&](PairAt pair) { return pair->place == place; });
  if (same == own->second.end()) return std::nullopt;
  return (*same)->signed_in;
}

void KnownSignIns::Pairs::drop(PairAt pair) {
  const auto own = by_user_.find(pair->user);
  std::erase(own->second, pair);
  // A user left without pairs is erased, so by_user_ never holds empty vectors.
  if (own->second.empty()) by_user_.erase(own);
  pairs_.erase(pair);
}

}  // namespace ov::gateway
