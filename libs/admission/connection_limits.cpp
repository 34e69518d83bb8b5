#include "admission/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace ov::admission {

ConnectionBounds connection_bounds(std::size_t limit, std::size_t in_use) {
  const std::size_t taken = in_use + kDescriptorReserve;
  const std::size_t open = limit > taken ? limit - taken : 1;
  const std::size_t handshaking = std::max<std::size_t>(1, open / 2);
  return ConnectionBounds{open, handshaking, std::min(handshaking, kHandshakingPerSource)};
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

std::size_t ConnectionCounts::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionCounts::handshaking() const {
  std::lock_guard lock(mutex_);
  return handshaking_;
}

std::size_t ConnectionCounts::handshaking_from(std::string_view source) const {
  std::lock_guard lock(mutex_);
  const auto found = by_source_.find(std::string(source));
  return found == by_source_.end() ? 0 : found->second;
}

std::uint64_t ConnectionCounts::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::expected<ConnectionTicket, Refusal> ConnectionCounts::admit(std::string source) {
  {
    std::lock_guard lock(mutex_);
    if (handshaking_ >= bounds_.handshaking) return std::unexpected(Refusal::Handshaking);
    std::size_t& from_source = by_source_[source];
    if (from_source >= bounds_.per_source) {
      if (from_source == 0) by_source_.erase(source);
      return std::unexpected(Refusal::Source);
    }
    ++from_source;
    ++handshaking_;
    ++open_;
  }
  return ConnectionTicket(shared_from_this(), std::move(source));
}

std::optional<DescriptorHold> ConnectionCounts::hold_descriptors(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    if (open_ + count > bounds_.open) return std::nullopt;
    open_ += count;
  }
  return DescriptorHold(shared_from_this(), count);
}

DescriptorHold& DescriptorHold::operator=(DescriptorHold&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::move(other.counts_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void DescriptorHold::release() {
  if (counts_ && count_ != 0) {
    std::lock_guard lock(counts_->mutex_);
    counts_->open_ -= count_;
  }
  counts_.reset();
  count_ = 0;
}

void ConnectionCounts::end_handshake(const std::string& source) {
  std::lock_guard lock(mutex_);
  --handshaking_;
  const auto found = by_source_.find(source);
  if (found != by_source_.end() && --found->second == 0) by_source_.erase(found);
}

void ConnectionCounts::close() {
  std::lock_guard lock(mutex_);
  --open_;
  ++ended_;
}

ConnectionTicket::ConnectionTicket(ConnectionTicket&& other) noexcept
    : counts_(std::move(other.counts_)),
      source_(std::move(other.source_)),
      handshaking_(std::exchange(other.handshaking_, false)) {}

ConnectionTicket& ConnectionTicket::operator=(ConnectionTicket&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::move(other.counts_);
    source_ = std::move(other.source_);
    handshaking_ = std::exchange(other.handshaking_, false);
  }
  return *this;
}

ConnectionTicket::~ConnectionTicket() { release(); }

void ConnectionTicket::end_handshake() {
  if (counts_ && std::exchange(handshaking_, false)) counts_->end_handshake(source_);
}

void ConnectionTicket::release() {
  end_handshake();
  if (counts_) counts_->close();
  counts_.reset();
}

}  // namespace ov::admission
