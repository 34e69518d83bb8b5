#pragma once
// What one signed-in user may cost the gateway, whichever connections and addresses the
// requests come from: requests (device lists, connection requests) at a bounded rate with a
// burst, correct sign-ins and sessions opened at bounded rates of their own, a bounded number
// of connection requests open at once, and a bounded number of bytes queued for all of the
// user's control connections together (the lines its requests cause are bounded by the
// state's peer warnings, request_budget.h). One account per user, shared by every connection
// that proved the user; thread-safe.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/charge.h"
#include "gateway/server/gateway_timing.h"
#include "gateway/server/user_limits/allowance.h"

namespace ov::gateway {

class UserAccount;

/// One connection request of a user that is open: answered and paired, or ended, when this
/// is dropped. Move-only; an empty one holds nothing.
class OpenRequest {
 public:
  OpenRequest() = default;

 private:
  friend class UserAccount;
  struct Giving {
    using Owner = std::shared_ptr<UserAccount>;
    using Token = bool;
    static void give_back(Owner& account, Token&) noexcept;
  };
  explicit OpenRequest(std::shared_ptr<UserAccount> account) : held_(std::move(account), true) {}

  Charge<Giving> held_;
};

class UserAccount : public std::enable_shared_from_this<UserAccount> {
 public:
  using Clock = std::chrono::steady_clock;

  UserAccount(std::int64_t user_id, UserPolicy policy, Clock::time_point now);
  UserAccount(const UserAccount&) = delete;
  UserAccount& operator=(const UserAccount&) = delete;

  std::int64_t user_id() const { return user_id_; }

  /// The user's name as the store holds it (the actor of its audit rows), as a connection
  /// bound to the account gave it (request_budget.h: bind_account); empty before any did. A
  /// request refused before its token is looked up is recorded under it without a store read.
  std::string name() const;
  void set_name(std::string_view name);

  /// Whether one more request may be served at `now`: `policy.request_burst` at once, then
  /// one every `policy.request_interval`. A grant is counted.
  bool take_request(Clock::time_point now);
  /// The time of the user's next request turn, reserved now, when it comes within `most`
  /// (Allowance::reserve); none otherwise.
  std::optional<Clock::time_point> reserve_request(Clock::time_point now, Clock::duration most) {
    return requests_.reserve(now, most);
  }
  /// The same for the user's correct sign-ins, each of which issues a token: a rate of their
  /// own, as the requests'.
  bool take_sign_in(Clock::time_point now);

  /// Whether one more session may be opened at `now`: `policy.sessions.burst` at once, then
  /// one every `policy.sessions.interval`. A grant is counted.
  bool take_session(Clock::time_point now) { return sessions_.take(now); }
  /// Gives back a session grant just taken for a request that was refused after all.
  void give_back_session() { sessions_.give_back(); }
  /// Whether the user has opened no session for as long as its allowance takes to renew.
  bool quiet(Clock::time_point now) const { return sessions_.whole(now); }

  /// A place among the user's open connection requests; nullopt when all
  /// `policy.open_requests` are taken.
  std::optional<OpenRequest> open_request();
  std::size_t open_requests() const { return open_.load(); }

  /// Counts `bytes` more queued for the user's connections. Refused (nothing counted) when
  /// that would pass `policy.queued_bytes`, unless `always` (a connection with nothing
  /// queued may always queue its next frame, so that a user's connections that do not read
  /// cannot shut out the one that does).
  bool charge(std::size_t bytes, bool always);
  /// Bytes that were written or dropped.
  void discharge(std::size_t bytes);
  std::size_t queued() const { return queued_.load(); }

  /// Whether the account may be forgotten at `now`: its allowances are whole again.
  bool idle(Clock::time_point now) const;

 private:
  friend class OpenRequest;

  const std::int64_t user_id_;
  const UserPolicy policy_;
  Allowance requests_;
  Allowance sign_ins_;
  Allowance sessions_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> queued_{0};
  mutable std::mutex name_mutex_;
  std::string name_;
};

}  // namespace ov::gateway
