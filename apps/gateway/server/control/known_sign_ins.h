#pragma once
// The users who signed in correctly from a site (admission::site_of) lately: a returning
// user's password check goes ahead of strangers' (async_gate.h), however many strangers'
// checks wait. Only a correct sign-in makes or renews a pair; a wrong one changes nothing, so
// guessing under a user's name from its site does not keep the site known. The table lives in
// memory only: after a restart it fills again as users sign in. It is bounded per user and in
// total, the pair used longest ago going out first.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/server/gateway_timing.h"

namespace ov::gateway {

class KnownSignIns {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KnownSignIns(KnownSignInPolicy policy) : policy_(policy) {}
  KnownSignIns(const KnownSignIns&) = delete;
  KnownSignIns& operator=(const KnownSignIns&) = delete;

  /// Notes a correct sign-in of `user` (the name as sent) from `site` at `now`: the pair is
  /// known until `known_for` after it. A new pair past the user's `sites_per_user` puts out
  /// the user's pair used longest ago, one past `pairs` the pair used longest ago of all.
  void remember(std::string_view user, std::string_view site, Clock::time_point now);
  /// Whether `user` signed in correctly from `site` less than `known_for` before `now`.
  bool known(std::string_view user, std::string_view site, Clock::time_point now) const;
  /// Pairs kept now (known or not).
  std::size_t size() const;

 private:
  struct Pair {
    std::string user;
    std::string site;
    Clock::time_point signed_in;
  };
  using PairAt = std::list<Pair>::iterator;

  /// Takes `pair` out of both tables.
  void drop(PairAt pair);

  const KnownSignInPolicy policy_;
  mutable std::mutex mutex_;
  /// Every pair, the one used longest ago first.
  std::list<Pair> pairs_;
  /// Each user's pairs, the one used longest ago first.
  std::map<std::string, std::vector<PairAt>, std::less<>> by_user_;
};

}  // namespace ov::gateway
