#include "admission/listener_notes.h"

#include <fmt/format.h>

#include <utility>

namespace ov::admission {

void ListenerNotes::accept_failed(const std::error_code& ec) {
  if (ec == last_error_) return;
  last_error_ = ec;
  log_->warn(fmt::runtime(texts_.accept_failed), ec.message());
}

void ListenerNotes::paused(const Ledger& ledger) {
  if (std::exchange(paused_, true)) return;
  log_->warn(fmt::runtime(texts_.paused), ledger.open(), ledger.bounds().open);
}

void ListenerNotes::accepted() {
  last_error_.clear();
  if (std::exchange(paused_, false)) log_->info(fmt::runtime(texts_.resumed));
}

void ListenerNotes::refused(const Ledger& ledger, Refusal why, const std::string& source) {
  const ConnectionBounds& bounds = ledger.bounds();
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
    case Refusal::Unproven:
      if (auto held_back = refusals_.admit()) {
        log_->warn(fmt::runtime(texts_.refused), bounds.unproven, *held_back);
      }
      return;
  }
}

}  // namespace ov::admission
