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

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : limit.rlim_cur;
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
  return handshakes_.size();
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

std::uint64_t ConnectionCounts::evicted() const {
  std::lock_guard lock(mutex_);
  return evicted_;
}

std::map<std::uint64_t, ConnectionCounts::Handshake>::iterator ConnectionCounts::victim() {
  std::size_t most = 0;
  for (const auto& [id, handshake] : handshakes_) {
    if (handshake.waiting) most = std::max(most, by_source_[handshake.source]);
  }
  if (most == 0) return handshakes_.end();
  return std::ranges::find_if(handshakes_, [&](const auto& entry) {
    return entry.second.waiting && by_source_[entry.second.source] == most;
  });
}

std::expected<ConnectionTicket, Refusal> ConnectionCounts::admit(std::string source) {
  std::function<void()> evict;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto known = by_source_.find(source);
    const bool source_full = known != by_source_.end() && known->second >= bounds_.per_source;
    if (handshakes_.size() >= bounds_.handshaking) {
      // A source at its share takes nobody's place.
      const auto out = source_full ? handshakes_.end() : victim();
      if (out == handshakes_.end()) return std::unexpected(Refusal::Handshaking);
      evict = std::move(out->second.evict);
      give_source_place(out->second.source);
      handshakes_.erase(out);
      ++evicted_;
    } else if (source_full) {
      return std::unexpected(Refusal::Source);
    }
    id = next_id_++;
    handshakes_.emplace(id, Handshake{source, {}, false});
    ++by_source_[source];
    ++open_;
  }
  if (evict) evict();
  return ConnectionTicket(shared_from_this(), id, std::move(source));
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

void ConnectionCounts::give_source_place(const std::string& source) {
  const auto found = by_source_.find(source);
  if (found != by_source_.end() && --found->second == 0) by_source_.erase(found);
}

bool ConnectionCounts::end_handshake(std::uint64_t id, bool keep_source_place) {
  std::lock_guard lock(mutex_);
  const auto found = handshakes_.find(id);
  if (found == handshakes_.end()) return false;
  if (!keep_source_place) give_source_place(found->second.source);
  handshakes_.erase(found);
  return true;
}

void ConnectionCounts::set_eviction(std::uint64_t id, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  const auto found = handshakes_.find(id);
  if (found == handshakes_.end()) return;
  found->second.evict = std::move(hook);
  found->second.waiting = true;
}

void ConnectionCounts::set_waiting(std::uint64_t id, bool waiting) {
  std::lock_guard lock(mutex_);
  const auto found = handshakes_.find(id);
  if (found != handshakes_.end() && found->second.evict) found->second.waiting = waiting;
}

void ConnectionCounts::close() {
  std::lock_guard lock(mutex_);
  --open_;
  ++ended_;
}

ConnectionTicket::ConnectionTicket(ConnectionTicket&& other) noexcept
    : counts_(std::move(other.counts_)),
      id_(other.id_),
      source_(std::move(other.source_)),
      state_(std::exchange(other.state_, State::Done)) {}

ConnectionTicket& ConnectionTicket::operator=(ConnectionTicket&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::move(other.counts_);
    id_ = other.id_;
    source_ = std::move(other.source_);
    state_ = std::exchange(other.state_, State::Done);
  }
  return *this;
}

ConnectionTicket::~ConnectionTicket() { release(); }

void ConnectionTicket::end_handshake() {
  if (!counts_) return;
  if (state_ == State::Handshaking) {
    (void)counts_->end_handshake(id_, false);
  } else if (state_ == State::Settled) {
    std::lock_guard lock(counts_->mutex_);
    counts_->give_source_place(source_);
  }
  state_ = State::Done;
}

void ConnectionTicket::settle() {
  if (!counts_ || state_ != State::Handshaking) return;
  state_ = counts_->end_handshake(id_, true) ? State::Settled : State::Done;
}

void ConnectionTicket::on_eviction(std::function<void()> hook) {
  if (counts_ && state_ == State::Handshaking) counts_->set_eviction(id_, std::move(hook));
}

void ConnectionTicket::waiting(bool waiting) {
  if (counts_ && state_ == State::Handshaking) counts_->set_waiting(id_, waiting);
}

void ConnectionTicket::release() {
  end_handshake();
  if (counts_) counts_->close();
  counts_.reset();
}

}  // namespace ov::admission
