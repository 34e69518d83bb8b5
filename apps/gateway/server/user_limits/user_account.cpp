#include "gateway/server/user_limits/user_account.h"

#include <algorithm>

namespace ov::gateway {

OpenRequest& OpenRequest::operator=(OpenRequest&& other) noexcept {
  if (this != &other) {
    OpenRequest released(std::move(*this));
    account_ = std::move(other.account_);
  }
  return *this;
}

OpenRequest::~OpenRequest() {
  if (account_) account_->open_.fetch_sub(1);
}

UserAccount::UserAccount(std::int64_t user_id, UserPolicy policy, Clock::time_point now)
    : user_id_(user_id), policy_(policy), due_(now), sign_in_due_(now) {}

bool UserAccount::take(Clock::time_point& due, Clock::time_point now) {
  const Clock::duration allowance = policy_.request_interval * policy_.request_burst;
  const Clock::time_point from = std::max(due, now);
  if (from + policy_.request_interval - now > allowance) return false;
  due = from + policy_.request_interval;
  return true;
}

bool UserAccount::take_request(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return take(due_, now);
}

bool UserAccount::take_sign_in(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return take(sign_in_due_, now);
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
  return due_ <= now && sign_in_due_ <= now;
}

}  // namespace ov::gateway
