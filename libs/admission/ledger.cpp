#include "admission/ledger.h"

namespace ov::admission {

std::shared_ptr<Ledger> Ledger::create(ConnectionBounds bounds) {
  return std::make_shared<Ledger>(Private{}, bounds);
}

std::size_t Ledger::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Ledger::unproven() const {
  std::lock_guard lock(mutex_);
  return unproven_;
}

std::size_t Ledger::unproven_from(std::string_view source) const {
  std::lock_guard lock(mutex_);
  const auto found = sources_.find(std::string(source));
  return found == sources_.end() ? 0 : found->second.unproven;
}

std::size_t Ledger::held_by(std::string_view source) const {
  std::lock_guard lock(mutex_);
  const auto found = sources_.find(std::string(source));
  return found == sources_.end() ? 0 : found->second.places;
}

std::size_t Ledger::kept() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

bool Ledger::can_keep(std::size_t count) const {
  std::lock_guard lock(mutex_);
  return room_to_keep(count);
}

bool Ledger::room_to_keep(std::size_t count) const {
  return kept_ + count + bounds_.reserve <= bounds_.open;
}

Proof Ledger::may_keep(std::uint64_t id) const {
  const auto found = places_.find(id);
  if (found == places_.end()) return Proof::Evicted;
  switch (found->second.standing) {
    case Standing::Unproven: return room_to_keep(1) ? Proof::Kept : Proof::Unkept;
    case Standing::Settled:
    case Standing::Proven: return Proof::Kept;
    case Standing::Evicted: return Proof::Evicted;
  }
  return Proof::Evicted;
}

std::uint64_t Ledger::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::uint64_t Ledger::evicted() const {
  std::lock_guard lock(mutex_);
  return evicted_;
}

void Ledger::unrank(const std::string& name, const Source& source) {
  if (!source.evictable.empty())
    ranks_.erase(Rank{source.unproven, *source.evictable.begin(), name});
}

void Ledger::rank(const std::string& name, const Source& source) {
  if (!source.evictable.empty())
    ranks_.insert(Rank{source.unproven, *source.evictable.begin(), name});
}

std::expected<LedgerPlace, Refusal> Ledger::admit(std::string source) {
  std::function<void()> evict;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (const auto known = sources_.find(source); known != sources_.end()) {
      if (known->second.places >= bounds_.per_source) return std::unexpected(Refusal::Source);
      if (known->second.unproven >= bounds_.unproven_per_source) {
        return std::unexpected(Refusal::SourceUnproven);
      }
    }
    if (unproven_ >= bounds_.unproven) {
      if (ranks_.empty()) return std::unexpected(Refusal::Unproven);
      evict = restand(ranks_.begin()->oldest, Standing::Evicted);
      ++evicted_;
    }
    id = next_id_++;
    places_.emplace(id, Place{source, Standing::Unproven, {}});
    Source& counted = sources_[source];
    // A new place has no hook yet, so the source's rank changes only by its count.
    unrank(source, counted);
    ++counted.places;
    ++counted.unproven;
    rank(source, counted);
    ++unproven_;
    ++open_;
  }
  if (evict) evict();
  return LedgerPlace(shared_from_this(), id);
}

std::function<void()> Ledger::restand(std::uint64_t id, Standing to) {
  const auto found = places_.find(id);
  if (found == places_.end()) return {};
  Place& place = found->second;
  const Standing from = place.standing;
  const bool unproven = from == Standing::Unproven;
  // Only an unproven place settles or is evicted; proven and evicted places stay as they are.
  if (from == to || from == Standing::Proven || from == Standing::Evicted) return {};
  if (!unproven && to != Standing::Proven) return {};
  Source& source = sources_[place.source];
  unrank(place.source, source);
  if (unproven) {
    --unproven_;
    source.evictable.erase(id);
    if (to != Standing::Evicted) ++kept_;
  }
  if (to != Standing::Settled) --source.unproven;
  place.standing = to;
  rank(place.source, source);
  return std::exchange(place.evict, {});
}

void Ledger::set_eviction(std::uint64_t id, std::function<void()> hook) {
  std::function<void()> replaced;  // dropped after the lock
  std::lock_guard lock(mutex_);
  const auto found = places_.find(id);
  if (found == places_.end() || found->second.standing != Standing::Unproven) return;
  Source& source = sources_[found->second.source];
  unrank(found->second.source, source);
  source.evictable.insert(id);
  replaced = std::exchange(found->second.evict, std::move(hook));
  rank(found->second.source, source);
}

void Ledger::release(std::uint64_t id) {
  std::function<void()> hook;  // dropped after the lock
  std::lock_guard lock(mutex_);
  const auto found = places_.find(id);
  if (found == places_.end()) return;
  const std::string name = std::move(found->second.source);
  const Standing standing = found->second.standing;
  hook = std::move(found->second.evict);
  places_.erase(found);
  const auto counted = sources_.find(name);
  if (counted != sources_.end()) {
    Source& source = counted->second;
    unrank(name, source);
    if (standing == Standing::Unproven) {
      --unproven_;
      source.evictable.erase(id);
    }
    if (standing == Standing::Unproven || standing == Standing::Settled) --source.unproven;
    if (standing == Standing::Proven || standing == Standing::Settled) --kept_;
    if (--source.places == 0) {
      sources_.erase(counted);
    } else {
      rank(name, source);
    }
  }
  --open_;
  ++ended_;
}

std::optional<DescriptorHold> Ledger::hold_descriptors(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    if (open_ + count > bounds_.open || !room_to_keep(count)) return std::nullopt;
    open_ += count;
    kept_ += count;
  }
  return DescriptorHold(shared_from_this(), count);
}

void Ledger::release_descriptors(std::size_t count) {
  std::lock_guard lock(mutex_);
  open_ -= count;
  kept_ -= count;
}

LedgerPlace& LedgerPlace::operator=(LedgerPlace&& other) noexcept {
  if (this != &other) {
    release();
    ledger_ = std::move(other.ledger_);
    id_ = std::exchange(other.id_, 0);
    proven_ = std::exchange(other.proven_, false);
  }
  return *this;
}

Proof LedgerPlace::prove() {
  if (!ledger_ || proven_) return Proof::Kept;
  std::function<void()> hook;  // dropped after the lock
  std::lock_guard lock(ledger_->mutex_);
  const Proof verdict = ledger_->may_keep(id_);
  if (verdict != Proof::Kept) return verdict;
  hook = ledger_->restand(id_, Ledger::Standing::Proven);
  proven_ = true;
  return verdict;
}

Proof LedgerPlace::settle() {
  if (!ledger_ || proven_) return Proof::Kept;
  std::function<void()> hook;  // dropped after the lock
  std::lock_guard lock(ledger_->mutex_);
  const Proof verdict = ledger_->may_keep(id_);
  if (verdict == Proof::Kept) hook = ledger_->restand(id_, Ledger::Standing::Settled);
  return verdict;
}

void LedgerPlace::on_eviction(std::function<void()> hook) {
  if (ledger_ && !proven_) ledger_->set_eviction(id_, std::move(hook));
}

void LedgerPlace::release() {
  if (ledger_) ledger_->release(id_);
  ledger_.reset();
  id_ = 0;
  proven_ = false;
}

DescriptorHold& DescriptorHold::operator=(DescriptorHold&& other) noexcept {
  if (this != &other) {
    release();
    ledger_ = std::move(other.ledger_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void DescriptorHold::release() {
  if (ledger_ && count_ != 0) ledger_->release_descriptors(count_);
  ledger_.reset();
  count_ = 0;
}

}  // namespace ov::admission
