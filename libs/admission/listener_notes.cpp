#include "admission/listener_notes.h"

#include <fmt/format.h>

#include <utility>

namespace ov::admission {

void ListenerNotes::accept_failed(const std::error_code& ec) {
  if (ec == last_error_) return;
  last_error_ = ec;
  log_->warn(fmt::runtime(texts_.accept_failed), ec.message());
}

void ListenerNotes::paused(const ConnectionCounts& counts) {
  if (std::exchange(paused_, true)) return;
  log_->warn(fmt::runtime(texts_.paused), counts.open(), counts.bounds().open);
}

void ListenerNotes::accepted() {
  last_error_.clear();
  if (std::exchange(paused_, false)) log_->info(fmt::runtime(texts_.resumed));
}

void ListenerNotes::refused(const ConnectionCounts& counts, Refusal why,
                            const std::string& source) {
  if (why == Refusal::Source) {
    if (auto held_back = source_refusals_.admit()) {
      log_->warn(fmt::runtime(texts_.refused_source), source, counts.bounds().per_source,
                 *held_back);
    }
  } else if (auto held_back = refusals_.admit()) {
    log_->warn(fmt::runtime(texts_.refused), counts.bounds().handshaking, *held_back);
  }
}

}  // namespace ov::admission
