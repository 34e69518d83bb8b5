/*
 * Logs the listener's trouble sparingly and lets accepted connections into the ledger.
 * accept_failed and accepted bound one error's episode, and paused and accepted bound one pause.
 * refused and displaced send each reason to its own one-second throttle, whose admit() yields the
 * count held back. admit_connection asks the ledger for a place and reads the ledger's eviction
 * counters before and after to say what was displaced.
 */
#include "admission/listener_notes.h"

#include <fmt/format.h>

#include <utility>

#include "admission/source_address.h"

namespace ov::admission {

void ListenerNotes::accept_failed(const std::error_code& ec) {
  // Only a change of error is logged, so a repeated error is one line until accepted() clears it.
  if (ec == last_error_) return;
  last_error_ = ec;
  log_->warn(fmt::runtime(texts_.accept_failed), ec.message());
}

void ListenerNotes::paused(const Ledger& ledger) {
  // std::exchange returns the old flag, so only the first call of a pause logs.
  if (std::exchange(paused_, true)) return;
  log_->warn(fmt::runtime(texts_.paused), ledger.open(), ledger.bounds().open);
}

void ListenerNotes::accepted() {
  last_error_.clear();
  // Resumed is logged only when a pause was reported.
  if (std::exchange(paused_, false)) log_->info(fmt::runtime(texts_.resumed));
}

void ListenerNotes::refused(const Ledger& ledger, Refusal why, const std::string& source,
                            const std::string& site) {
  const ConnectionBounds& bounds = ledger.bounds();
  // Separate throttles keep a flood of one reason from silencing the others.
  switch (why) {
    case Refusal::Source:
      if (auto held_back = source_place_refusals_.admit()) {
        log_->warn(fmt::runtime(texts_.refused_source_places), source, bounds.per_source,
                   *held_back);
      }
      return;
    case Refusal::SourceUnproven:
      if (auto held_back = source_refusals_.admit()) {
        log_->warn(fmt::runtime(texts_.refused_source), source, bounds.unproven_per_source,
                   *held_back);
      }
      return;
    case Refusal::Site:
      if (auto held_back = site_refusals_.admit()) {
        log_->warn(fmt::runtime(texts_.refused_site), site, bounds.unproven_per_site, *held_back);
      }
      return;
    case Refusal::Unproven:
      if (auto held_back = refusals_.admit()) {
        log_->warn(fmt::runtime(texts_.refused), bounds.unproven, *held_back);
      }
      return;
  }
}

void ListenerNotes::displaced(const Ledger& ledger, Displaced what, const std::string& source,
                              const std::string& site) {
  const ConnectionBounds& bounds = ledger.bounds();
  if (what.unproven) {
    if (auto held_back = displacements_.admit()) {
      log_->warn(fmt::runtime(texts_.displaced), bounds.unproven, *held_back);
    }
  }
  if (what.site) {
    if (auto held_back = site_displacements_.admit()) {
      log_->warn(fmt::runtime(texts_.displaced_site), site, bounds.unproven_per_site, *held_back);
    }
  }
  if (what.trusted) {
    if (auto held_back = trusted_displacements_.admit()) {
      log_->warn(fmt::runtime(texts_.displaced_trusted), source, bounds.unproven_per_source,
                 *held_back);
    }
  }
}

std::optional<Admitted> admit_connection(Ledger& ledger, const asio::ip::address& peer,
                                         ListenerNotes& notes) {
  std::string source = source_of(peer);
  std::string site = site_of(peer);
  // The listener's loop is the ledger's only admitter: the counts move by this call alone.
  const std::uint64_t evicted = ledger.evicted();
  const std::uint64_t trusted = ledger.trusted_evicted();
  const std::uint64_t in_site = ledger.site_evicted();
  auto place = ledger.admit(source, site);
  if (!place) {
    notes.refused(ledger, place.error(), source, site);
    return std::nullopt;
  }
  ListenerNotes::Displaced what;
  what.trusted = ledger.trusted_evicted() != trusted;
  what.site = ledger.site_evicted() != in_site;
  // Trusted and site evictions also move evicted(), so only the rest counts as eviction at the
  // unproven bound: one trusted eviction moves evicted() by 1 and trusted by 1, and 1 > 1 leaves
  // unproven false.
  what.unproven = ledger.evicted() - evicted > (what.trusted ? 1U : 0U) + (what.site ? 1U : 0U);
  notes.displaced(ledger, what, source, site);
  Admitted admitted{std::move(*place), rt::AbortLatch()};
  // The place becomes evictable only here, after the notes, and its eviction aborts the latch that
  // the task is attached to.
  admitted.place.on_eviction([end = admitted.end] { end.abort(); });
  return admitted;
}

}  // namespace ov::admission
