#include "gateway/server/user_limits/user_accounts.h"

#include <algorithm>

namespace ov::gateway {

std::shared_ptr<UserAccount> UserAccounts::of(std::int64_t user_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (auto at = accounts_.find(user_id); at != accounts_.end()) return at->second;
  if (accounts_.size() >= sweep_at_) {
    // Held only here (no connection, no open request) and with its allowance whole: a new
    // account would be no different.
    std::erase_if(accounts_, [now](const auto& entry) {
      return entry.second.use_count() == 1 && entry.second->idle(now);
    });
    sweep_at_ = std::max<std::size_t>(256, 2 * accounts_.size());
  }
  auto account = std::make_shared<UserAccount>(user_id, policy_, now);
  accounts_.emplace(user_id, account);
  return account;
}

std::size_t UserAccounts::size() const {
  std::lock_guard lock(mutex_);
  return accounts_.size();
}

}  // namespace ov::gateway
