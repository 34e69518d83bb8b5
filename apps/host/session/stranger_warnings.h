#pragma once
// The warnings that peers who have not proved a credential can cause: a first frame that is
// no handshake, a refused hello, a handshake that fails or runs out of time. Anyone who can
// reach the host causes one a connection at will, so each kind (its text template) is logged
// at most so many times a period from all peers together; what is held back comes out as one
// summary line once the period has ended, written by the run's summaries task (as the
// gateway's are by its own). One per host run. Log target "ov_host".

#include <asio/awaitable.hpp>

#include <spdlog/logger.h>

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

#include "log/write_budget.h"

namespace ov::host {

class StrangerWarnings {
 public:
  static std::shared_ptr<StrangerWarnings> create(log::WriteBudget::Policy policy = {});
  explicit StrangerWarnings(log::WriteBudget::Policy policy);
  StrangerWarnings(const StrangerWarnings&) = delete;
  StrangerWarnings& operator=(const StrangerWarnings&) = delete;

  /// Logs `text` (a format string of ours, also the line's kind) with `args` at warning level
  /// unless its kind has had its lines of the period. Peer text among `args` must already be
  /// printable.
  template <class... Args>
  void warn(fmt::format_string<Args...> text, Args&&... args) {
    const fmt::string_view kind = text;
    if (admit(std::string_view(kind.data(), kind.size()))) {
      log_->warn(text, std::forward<Args>(args)...);
    }
  }

  /// Logs the summaries of the kinds whose period has ended.
  void log_held_back();

  const log::WriteBudget::Policy& policy() const { return budget_.policy(); }

 private:
  bool admit(std::string_view kind);

  std::shared_ptr<spdlog::logger> log_;
  log::WriteBudget budget_;
};

/// Every period of `warnings`' budget logs the summaries due: the one way they come out, also
/// when nobody comes after a flood. Never returns; run for as long as the host run.
asio::awaitable<void> stranger_summaries_task(std::shared_ptr<StrangerWarnings> warnings);

}  // namespace ov::host
