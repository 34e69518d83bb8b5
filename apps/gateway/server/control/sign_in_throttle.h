#pragma once
// How often one source address may try the password of one user name. The first few
// failures are answered at once; past them the pair is locked for a delay that doubles with
// each further failure up to a cap, and only one check runs at a time: a sign-in that comes
// while the pair is locked is refused without a check once the lock ends. Other addresses,
// and other names from the same address, are not slowed. The table is bounded: when it is
// full, the pair with the fewest failures gives way, so a stream of fresh names cannot wash
// out a pair that is being guessed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/charge.h"
#include "gateway/server/gateway_timing.h"

namespace ov::gateway {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  class Ticket;

  explicit SignInThrottle(SignInPolicy policy) : policy_(policy) {}
  SignInThrottle(const SignInThrottle&) = delete;
  SignInThrottle& operator=(const SignInThrottle&) = delete;

  /// Decides a sign-in of `user` from `source` at `now`: check the password now, or refuse
  /// it unchecked at the ticket's answer time. The ticket must not outlive the throttle.
  Ticket admit(std::string_view source, std::string_view user, Clock::time_point now);

  /// Pairs tracked now.
  std::size_t size() const;

 private:
  struct Pair {
    std::size_t failures = 0;
    std::size_t checking = 0;  ///< checks admitted and not ended
    Clock::time_point locked_until{};
    Clock::time_point last_active{};
  };

  enum class Outcome { Failed, Succeeded, Abandoned };

  /// The lock after the pair's `failures`-th failure (none within the free ones).
  Clock::duration delay_after(std::size_t failures) const;
  /// The pair of `key`, made when there is room (or room is made); nullptr otherwise.
  Pair* find_or_make(const std::string& key, Clock::time_point now);
  /// Ends a check of the pair of `key`; returns when its answer goes out.
  Clock::time_point end_check(const std::string& key, Outcome outcome, Clock::time_point now);

  const SignInPolicy policy_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Pair> pairs_;
};

/// One sign-in's place in the throttle. A ticket that checks must be ended with failed() or
/// succeeded(); dropped without either (a store error, a cancelled task), its check simply
/// no longer counts as running.
class SignInThrottle::Ticket {
 public:
  /// Whether the password is to be checked now; if not, the sign-in is refused at answer_at().
  bool check() const { return check_; }
  Clock::time_point answer_at() const { return answer_at_; }

  /// The password was wrong: counts a failure. Returns when the refusal goes out: `now`, or
  /// the end of the lock this failure starts.
  Clock::time_point failed(Clock::time_point now);
  /// The password was right: the pair is forgotten.
  void succeeded();

 private:
  friend class SignInThrottle;
  /// A check running for the pair of `key`, ended as abandoned unless it ended otherwise.
  struct Giving {
    using Owner = SignInThrottle*;
    using Token = std::string;
    static void give_back(Owner& throttle, Token& key) noexcept {
      (void)throttle->end_check(key, Outcome::Abandoned, Clock::now());
    }
  };
  Ticket(SignInThrottle* throttle, std::string key, bool check, Clock::time_point answer_at)
      : held_(throttle, std::move(key)), check_(check), answer_at_(answer_at) {}

  Charge<Giving> held_;  ///< empty once ended, or for a refusal
  bool check_;
  Clock::time_point answer_at_;
};

}  // namespace ov::gateway
