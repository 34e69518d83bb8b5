#include "gateway/server/user_limits/user_account.h"

#include <algorithm>

namespace ov::gateway {

void OpenRequest::Giving::give_back(Owner& account, Token&) noexcept {
  account->open_.fetch_sub(1);
}

UserAccount::UserAccount(std::int64_t user_id, UserPolicy policy, Clock::time_point now)
    : user_id_(user_id), policy_(policy), due_(now) {}

bool UserAccount::take_request(Clock::time_point now) {
  const Clock::duration allowance = policy_.request_interval * policy_.request_burst;
  std::lock_guard lock(mutex_);
  const Clock::time_point from = std::max(due_, now);
  if (from + policy_.request_interval - now > allowance) return false;
  due_ = from + policy_.request_interval;
  return true;
}

std::optional<OpenRequest> UserAccount::open_request() {
  std::size_t open = open_.load();
  do {
    if (open >= policy_.open_requests) return std::nullopt;
  } while (!open_.compare_exchange_weak(open, open + 1));
  return OpenRequest(shared_from_this());
}

bool UserAccount::charge(std::size_t bytes, bool always) {
  std::size_t queued = queued_.load();
  do {
    if (!always && bytes > policy_.queued_bytes - std::min(queued, policy_.queued_bytes)) {
      return false;
    }
  } while (!queued_.compare_exchange_weak(queued, queued + bytes));
  return true;
}

void UserAccount::discharge(std::size_t bytes) {
  std::size_t queued = queued_.load();
  while (!queued_.compare_exchange_weak(queued, queued - std::min(queued, bytes))) {
  }
}

bool UserAccount::idle(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return due_ <= now;
}

}  // namespace ov::gateway
