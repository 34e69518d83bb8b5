/*
 * Per-user limits built from three Allowance objects and two atomic counters. Open requests and
 * queued bytes change by lock-free compare-and-swap, and only the name needs a mutex.
 */
#include "gateway/server/user_limits/user_account.h"

#include <algorithm>

namespace ov::gateway {

// Undoes the increment that open_request() made for this place.
void OpenRequest::Giving::give_back(Owner& account, Token&) noexcept {
  account->open_.fetch_sub(1);
}

UserAccount::UserAccount(std::int64_t user_id, UserPolicy policy, Clock::time_point now)
    : user_id_(user_id),
      policy_(policy),
      requests_(Rate{policy.request_burst, policy.request_interval}, now),
      sign_ins_(Rate{policy.request_burst, policy.request_interval}, now),
      sessions_(policy.sessions, now) {}

std::string UserAccount::name() const {
  std::lock_guard lock(name_mutex_);
  return name_;
}

void UserAccount::set_name(std::string_view name) {
  std::lock_guard lock(name_mutex_);
  if (name_ != name) name_ = name;
}

bool UserAccount::take_request(Clock::time_point now) { return requests_.take(now); }

bool UserAccount::take_sign_in(Clock::time_point now) { return sign_ins_.take(now); }

std::optional<OpenRequest> UserAccount::open_request() {
  std::size_t open = open_.load();
  // When another thread changed open_ since the load, compare_exchange_weak fails and reloads
  // open, so the limit is checked again against the fresh count.
  do {
    if (open >= policy_.open_requests) return std::nullopt;
  } while (!open_.compare_exchange_weak(open, open + 1));
  return OpenRequest(shared_from_this());
}

bool UserAccount::charge(std::size_t bytes, bool always) {
  std::size_t queued = queued_.load();
  do {
    // Charges made with `always` can push queued past the limit. The min keeps the subtraction
    // from wrapping, so the headroom is then 0 and every charge without `always` is refused.
    if (!always && bytes > policy_.queued_bytes - std::min(queued, policy_.queued_bytes)) {
      return false;
    }
  } while (!queued_.compare_exchange_weak(queued, queued + bytes));
  return true;
}

void UserAccount::discharge(std::size_t bytes) {
  std::size_t queued = queued_.load();
  // Subtracting at most what is queued keeps the count from wrapping below zero when more is
  // discharged than was charged.
  while (!queued_.compare_exchange_weak(queued, queued - std::min(queued, bytes))) {
  }
}

bool UserAccount::idle(Clock::time_point now) const {
  return requests_.whole(now) && sign_ins_.whole(now) && sessions_.whole(now);
}

}  // namespace ov::gateway
