#pragma once
// The accounts of the signed-in users, by user id (0, the built-in administrator, is one
// user like any other). An account outlives the connections that use it for as long as its
// requests' allowance is not whole again, so closing and reopening connections does not
// renew it. Accounts that nothing holds and that are idle are forgotten as the table grows.
// Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "gateway/server/gateway_timing.h"
#include "gateway/server/user_limits/user_account.h"

namespace ov::gateway {

class UserAccounts {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UserAccounts(UserPolicy policy) : policy_(policy) {}
  UserAccounts(const UserAccounts&) = delete;
  UserAccounts& operator=(const UserAccounts&) = delete;

  /// The account of `user_id`, made at `now` when there is none.
  std::shared_ptr<UserAccount> of(std::int64_t user_id, Clock::time_point now = Clock::now());

  /// Accounts held now.
  std::size_t size() const;

 private:
  const UserPolicy policy_;
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, std::shared_ptr<UserAccount>> accounts_;
  /// The size at which idle accounts are looked for next.
  std::size_t sweep_at_ = 256;
};

}  // namespace ov::gateway
