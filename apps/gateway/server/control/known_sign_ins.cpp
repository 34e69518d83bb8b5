#include "gateway/server/control/known_sign_ins.h"

#include <algorithm>

namespace ov::gateway {

void KnownSignIns::remember(std::string_view user, std::string_view site, Clock::time_point now) {
  if (policy_.sites_per_user == 0 || policy_.pairs == 0) return;
  std::lock_guard lock(mutex_);
  if (const auto own = by_user_.find(user); own != by_user_.end()) {
    std::vector<PairAt>& sites = own->second;
    const auto same = std::ranges::find_if(sites, [&](PairAt pair) { return pair->site == site; });
    if (same != sites.end()) {
      const PairAt pair = *same;
      pair->signed_in = now;
      pairs_.splice(pairs_.end(), pairs_, pair);
      sites.erase(same);
      sites.push_back(pair);
      return;
    }
    if (sites.size() >= policy_.sites_per_user) drop(sites.front());
  }
  if (pairs_.size() >= policy_.pairs) drop(pairs_.begin());
  pairs_.push_back(Pair{std::string(user), std::string(site), now});
  auto own = by_user_.find(user);
  if (own == by_user_.end()) own = by_user_.emplace(std::string(user), std::vector<PairAt>{}).first;
  own->second.push_back(std::prev(pairs_.end()));
}

bool KnownSignIns::known(std::string_view user, std::string_view site,
                         Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto own = by_user_.find(user);
  if (own == by_user_.end()) return false;
  const auto same =
      std::ranges::find_if(own->second, [&](PairAt pair) { return pair->site == site; });
  return same != own->second.end() && now - (*same)->signed_in < policy_.known_for;
}

std::size_t KnownSignIns::size() const {
  std::lock_guard lock(mutex_);
  return pairs_.size();
}

void KnownSignIns::drop(PairAt pair) {
  const auto own = by_user_.find(pair->user);
  std::erase(own->second, pair);
  if (own->second.empty()) by_user_.erase(own);
  pairs_.erase(pair);
}

}  // namespace ov::gateway
