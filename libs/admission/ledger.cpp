/*
 * Keeps a mutex-guarded ledger of admitted connections, each place counted in its source, the
 * source's site and the listener totals. admit checks per-source, per-site and listener bounds
 * and, where one is reached, evicts a place; restand moves places between standings and adjusts
 * every count; release undoes what a standing still counts. Only places given a hook by
 * set_eviction can be chosen, in the order of the ranks rerank rebuilds. Hooks are collected under
 * the lock and run or dropped after it.
 */
#include "admission/ledger.h"

#include <vector>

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

// A source's unproven count includes its settled places, which leave it only when proven, evicted
// or released.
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
  // With open 950 and reserve 491, one more place fits while kept_ is at most 458 (458 + 1 + 491 =
  // 950).
  return kept_ + count + bounds_.reserve <= bounds_.open;
}

// Callers hold mutex_. An unproven place is kept only if one more kept place fits beside the
// reserve; an unknown id reports Evicted.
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

std::uint64_t Ledger::trusted_evicted() const {
  std::lock_guard lock(mutex_);
  return trusted_evicted_;
}

std::uint64_t Ledger::site_evicted() const {
  std::lock_guard lock(mutex_);
  return site_evicted_;
}

template <class Change>
void Ledger::rerank(const std::string& name, Source& source, Change change) {
  Site& site = sites_[source.site];
  const auto site_rank = [&] {
    return Rank{site.unproven, site.sources.begin()->oldest, source.site};
  };
  const auto source_rank = [&] { return Rank{source.unproven, *source.evictable.begin(), name}; };
  if (!site.sources.empty()) site_ranks_.erase(site_rank());
  if (!source.evictable.empty()) site.sources.erase(source_rank());
  change(site);
  if (!source.evictable.empty()) site.sources.insert(source_rank());
  if (!site.sources.empty()) site_ranks_.insert(site_rank());
}

// Needs a non-empty site_ranks_: the first-ranked site's first-ranked source gives its place.
std::uint64_t Ledger::victim() const { return victim_in(sites_.at(site_ranks_.begin()->name)); }

std::uint64_t Ledger::victim_in(const Site& site) { return site.sources.begin()->oldest; }

std::expected<LedgerPlace, Refusal> Ledger::admit(std::string source, std::string site) {
  if (site.empty()) site = source;
  std::vector<std::function<void()>> evict;  // run outside the lock
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto known = sources_.find(source);
    // A source's site is fixed by its address: the one it was first counted in.
    if (known != sources_.end()) site = known->second.site;
    bool trusted_gives_way = false;
    // A known source is refused at per_source places; at its unproven bound, which counts settled
    // places too, it is refused unless a settled place with a hook can give way.
    if (known != sources_.end()) {
      const Source& counted = known->second;
      if (counted.places >= bounds_.per_source) return std::unexpected(Refusal::Source);
      if (counted.unproven >= bounds_.unproven_per_source) {
        if (counted.settled.empty()) return std::unexpected(Refusal::SourceUnproven);
        trusted_gives_way = true;
      }
    }
    const auto in_site = sites_.find(site);
    const bool site_gives_way =
        in_site != sites_.end() && in_site->second.unproven >= bounds_.unproven_per_site;
    if (site_gives_way && in_site->second.sources.empty()) return std::unexpected(Refusal::Site);
    // A site's victim also frees a listener-wide unproven place, so the listener's bound picks its
    // own victim only when the site does not give way. E.g. site share 118, unproven 475: a site
    // at 118 with 300 unproven overall counts in site_evicted_; at 475 overall it does not.
    const bool full = unproven_ >= bounds_.unproven;
    const bool at_bound = full && !site_gives_way;
    if (at_bound && site_ranks_.empty()) return std::unexpected(Refusal::Unproven);
    // Let in: whoever gives way does so now, before the newcomer is counted.
    if (trusted_gives_way) {
      evict.push_back(restand(*known->second.settled.begin(), Standing::Evicted));
      ++trusted_evicted_;
    }
    if (site_gives_way) {
      // Its own site's share keeps the listener's bound too; at the bound it counts as there.
      evict.push_back(restand(victim_in(in_site->second), Standing::Evicted));
      if (!full) ++site_evicted_;
    } else if (at_bound) {
      evict.push_back(restand(victim(), Standing::Evicted));
    }
    // One newcomer may displace two places: a settled place of its own source and a site or
    // listener victim.
    evicted_ += evict.size();
    id = next_id_++;
    // The newcomer cannot be chosen as a victim until set_eviction gives it a hook.
    places_.emplace(id, Place{source, Standing::Unproven, {}});
    Source& counted = sources_[source];
    counted.site = site;
    rerank(source, counted, [&counted](Site& its) {
      ++counted.places;
      ++counted.unproven;
      ++its.places;
      ++its.unproven;
    });
    ++unproven_;
    ++open_;
  }
  // The lock is released here, so a hook may call ledger methods such as release.
  for (const auto& hook : evict) {
    if (hook) hook();
  }
  return LedgerPlace(shared_from_this(), id);
}

// Callers hold mutex_. The returned hook is for the caller outside the lock: an evicted place's to
// run, a proven place's to drop; settling returns none and keeps the hook for a later eviction.
std::function<void()> Ledger::restand(std::uint64_t id, Standing to) {
  const auto found = places_.find(id);
  if (found == places_.end()) return {};
  Place& place = found->second;
  const Standing from = place.standing;
  // An unproven place settles, proves itself or is evicted; a settled one proves itself or
  // is evicted; proven and evicted places stay as they are.
  const bool moves =
      (from == Standing::Unproven && to != Standing::Unproven) ||
      (from == Standing::Settled && (to == Standing::Proven || to == Standing::Evicted));
  if (!moves) return {};
  Source& source = sources_.at(place.source);
  rerank(place.source, source, [&](Site& site) {
    if (from == Standing::Unproven) {
      --unproven_;
      --site.unproven;
      source.evictable.erase(id);
    } else {
      source.settled.erase(id);
    }
    // A settled place keeps its share of its source's unproven count and is evictable through
    // settled only with a hook; proving or eviction removes it from that count.
    if (to == Standing::Settled) {
      if (place.evict) source.settled.insert(id);
    } else {
      --source.unproven;
    }
  });
  // Kept: proven and settled places. A settled one that proves itself stays kept.
  if (from == Standing::Unproven && to != Standing::Evicted) ++kept_;
  if (from == Standing::Settled && to == Standing::Evicted) --kept_;
  place.standing = to;
  if (to == Standing::Settled) return {};  // it stays evictable by its own source's newcomers
  return std::exchange(place.evict, {});
}

// Proven and evicted places take no hook. An unproven place becomes a ranked candidate, a settled
// one a candidate for its source's newcomers only; a repeated call replaces the hook.
void Ledger::set_eviction(std::uint64_t id, std::function<void()> hook) {
  std::function<void()> replaced;  // dropped after the lock
  std::lock_guard lock(mutex_);
  const auto found = places_.find(id);
  if (found == places_.end()) return;
  Place& place = found->second;
  if (place.standing != Standing::Unproven && place.standing != Standing::Settled) return;
  Source& source = sources_.at(place.source);
  if (place.standing == Standing::Unproven) {
    rerank(place.source, source, [&source, id](Site&) { source.evictable.insert(id); });
  } else {
    source.settled.insert(id);
  }
  replaced = std::exchange(place.evict, std::move(hook));
}

// Reverses what the standing still counts, so an evicted place leaves only open_ and its source's
// and site's places. The hook is dropped after the lock, not run; empty sources and sites are
// erased.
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
    const std::string site_name = source.site;
    rerank(name, source, [&](Site& site) {
      if (standing == Standing::Unproven) {
        --unproven_;
        --site.unproven;
        source.evictable.erase(id);
      }
      if (standing == Standing::Settled) source.settled.erase(id);
      if (standing == Standing::Unproven || standing == Standing::Settled) --source.unproven;
      if (standing == Standing::Proven || standing == Standing::Settled) --kept_;
      --source.places;
      --site.places;
    });
    if (source.places == 0) sources_.erase(counted);
    if (const auto site = sites_.find(site_name);
        site != sites_.end() && site->second.places == 0) {
      sites_.erase(site);
    }
  }
  --open_;
  ++ended_;
}

// Held descriptors count as open and kept: with open 950, reserve 491 and kept_ 400, at most 59
// fit, if open_ also allows.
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

// A place with no ledger reports Kept and changes nothing. An Unkept place stays unproven; a Kept
// one is proven and its returned hook dropped after the lock.
Proof LedgerPlace::prove() {
  const auto& ledger = held_.owner();
  if (!ledger) return Proof::Kept;
  std::function<void()> hook;  // dropped after the lock
  std::lock_guard lock(ledger->mutex_);
  const Proof verdict = ledger->may_keep(held_.token());
  if (verdict == Proof::Kept) hook = ledger->restand(held_.token(), Ledger::Standing::Proven);
  return verdict;
}

Proof LedgerPlace::settle() {
  const auto& ledger = held_.owner();
  if (!ledger) return Proof::Kept;
  std::lock_guard lock(ledger->mutex_);
  const Proof verdict = ledger->may_keep(held_.token());
  // Settling never returns a hook.
  if (verdict == Proof::Kept) (void)ledger->restand(held_.token(), Ledger::Standing::Settled);
  return verdict;
}

void LedgerPlace::on_eviction(std::function<void()> hook) {
  if (held_) held_.owner()->set_eviction(held_.token(), std::move(hook));
}

}  // namespace ov::admission
