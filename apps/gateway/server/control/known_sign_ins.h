#pragma once
// The users who signed in correctly lately, from which sources (admission::source_of) and
// sites (admission::site_of): a returning user's password check goes ahead of strangers'
// (async_gate.h), however many strangers' checks wait, and one from the very source it signed
// in from goes ahead of those from elsewhere in its site, so that guesses under its name from
// its site cannot hold it back either. Only a correct sign-in makes or renews a pair; a wrong
// one changes nothing, so guessing under a user's name from its source or site does not keep
// either known. The tables live in memory only: after a restart they fill again as users sign
// in. Sources and sites are bounded alike per user and in total, each table on its own, the
// pair used longest ago going out first.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/server/gateway_timing.h"

namespace ov::gateway {

class KnownSignIns {
 public:
  using Clock = std::chrono::steady_clock;

  /// How a user is known where it signs in from.
  enum class Known {
    None,    ///< neither from the source nor from its site
    Site,    ///< from the site, not from the source
    Source,  ///< from the source itself
  };

  explicit KnownSignIns(KnownSignInPolicy policy) : policy_(policy) {}
  KnownSignIns(const KnownSignIns&) = delete;
  KnownSignIns& operator=(const KnownSignIns&) = delete;

  /// Notes a correct sign-in of `user` (the name as sent) from `source` of `site` at `now`:
  /// both pairs are known until `known_for` after it. A new pair past the user's
  /// `sites_per_user` sources (or sites) puts out the user's source (or site) used longest ago,
  /// one past `pairs` the source (or site) pair used longest ago of all.
  void remember(std::string_view user, std::string_view source, std::string_view site,
                Clock::time_point now);
  /// Whether `user` signed in correctly from `source` less than `known_for` before `now`, else
  /// whether from `site`.
  Known known(std::string_view user, std::string_view source, std::string_view site,
              Clock::time_point now) const;
  /// Pairs kept now (known or not), sources and sites together.
  std::size_t size() const;

 private:
  /// The places (sources, or sites) each user signed in from, bounded per user and in total.
  class Pairs {
   public:
    void remember(const KnownSignInPolicy& policy, std::string_view user, std::string_view place,
                  Clock::time_point now);
    /// When `user` last signed in from `place`, if it is kept.
    std::optional<Clock::time_point> signed_in(std::string_view user, std::string_view place) const;
    std::size_t size() const { return pairs_.size(); }

   private:
    struct Pair {
      std::string user;
      std::string place;
      Clock::time_point signed_in;
    };
    using PairAt = std::list<Pair>::iterator;

    /// Takes `pair` out of both tables.
    void drop(PairAt pair);

    /// Every pair, the one used longest ago first.
    std::list<Pair> pairs_;
    /// Each user's pairs, the one used longest ago first.
    std::map<std::string, std::vector<PairAt>, std::less<>> by_user_;
  };

  const KnownSignInPolicy policy_;
  mutable std::mutex mutex_;
  Pairs sources_;
  Pairs sites_;
};

}  // namespace ov::gateway
