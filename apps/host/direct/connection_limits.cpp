/*
 * Turns the descriptor limit into connection bounds and keeps one listener's atomic counts.
 * admit() takes an open slot and a handshake slot and hands both to a ConnectionTicket.
 * end_handshake() returns the handshake slot, and release() (from the destructor or
 * move-assignment) returns both. A moved-from ticket holds no counts, so each slot is returned
 * once.
 */
#include "host/direct/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace ov::host {

ConnectionBounds connection_bounds(std::size_t limit, std::size_t in_use) {
  const std::size_t taken = in_use + kDescriptorReserve;
  // With limit 1024 and in_use 10, taken is 74 and the bounds are {950, 475}; at or past the limit
  // both fall back to 1.
  const std::size_t open = limit > taken ? limit - taken : 1;
  return ConnectionBounds{open, std::max<std::size_t>(1, open / 2)};
}

ConnectionBounds current_connection_bounds() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = 1024;
  std::size_t in_use = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++in_use;
  }
  const std::size_t cap = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : limit.rlim_cur;
  return connection_bounds(cap, in_use);
}

std::shared_ptr<ConnectionCounts> ConnectionCounts::create(ConnectionBounds bounds) {
  return std::make_shared<ConnectionCounts>(Private{}, bounds);
}

std::optional<ConnectionTicket> ConnectionCounts::admit() {
  std::size_t now = handshaking_.load();
  do {
    if (now >= bounds_.handshaking) return std::nullopt;
  } while (!handshaking_.compare_exchange_weak(now, now + 1));
  open_.fetch_add(1);
  return ConnectionTicket(shared_from_this());
}

ConnectionTicket::ConnectionTicket(ConnectionTicket&& other) noexcept
    : counts_(std::move(other.counts_)), handshaking_(std::exchange(other.handshaking_, false)) {}

ConnectionTicket& ConnectionTicket::operator=(ConnectionTicket&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::move(other.counts_);
    handshaking_ = std::exchange(other.handshaking_, false);
  }
  return *this;
}

ConnectionTicket::~ConnectionTicket() { release(); }

void ConnectionTicket::end_handshake() {
  // The exchange makes a second call a no-op.
  if (counts_ && std::exchange(handshaking_, false)) counts_->handshaking_.fetch_sub(1);
}

void ConnectionTicket::release() {
  end_handshake();
  if (counts_) counts_->open_.fetch_sub(1);
  counts_.reset();
}

}  // namespace ov::host
