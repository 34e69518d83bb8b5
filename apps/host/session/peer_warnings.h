#pragma once
// The warnings one peer's frames cause on a host link, so that a peer repeating a fault
// (frames of the wrong type, of another session, that do not open) cannot fill the log.

#include <spdlog/logger.h>

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "log/throttle.h"

namespace ov::host {

/// How many times each kind of warning of one peer is logged before that kind goes quiet.
inline constexpr std::size_t kPeerWarningRepeats = 3;

/// The warnings of one link's peer: each kind (its text template, whatever values it
/// carries) is logged the first kPeerWarningRepeats times, the next time with a line saying
/// that kind goes quiet for this peer, then no more. Used by the link's task only.
class PeerWarnings {
 public:
  /// Lines go to `log`; `peer` (the peer's address) names the peer in the quiet notice.
  PeerWarnings(std::shared_ptr<spdlog::logger> log, std::string peer)
      : log_(std::move(log)), peer_(std::move(peer)), filter_(kPeerWarningRepeats) {}

  /// Logs `text` (a format string of ours) with `args` at warning level, unless its kind
  /// has gone quiet. Peer text among `args` must already be printable_peer_text.
  template <class... Args>
  void warn(std::string_view text, Args&&... args) {
    const log::RepeatFilter::Verdict verdict = filter_.admit(text);
    if (verdict == log::RepeatFilter::Verdict::Quiet) return;
    log_->warn(fmt::runtime(text), std::forward<Args>(args)...);
    if (verdict == log::RepeatFilter::Verdict::Last) said_last(text);
  }

 private:
  void said_last(std::string_view kind);

  std::shared_ptr<spdlog::logger> log_;
  std::string peer_;
  log::RepeatFilter filter_;
};

}  // namespace ov::host
