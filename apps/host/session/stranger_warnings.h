#pragma once
// The warnings that peers who have not proved a credential can cause: a first frame that is
// no handshake, a refused hello, a handshake that fails or runs out of time. Anyone who can
// reach the host causes one a connection at will, so each kind (its text template) is logged
// at most so many times a period from all peers together; what is held back comes out as one
// summary line once the period has ended. One per host run. Log target "ov_host".

#include <asio/any_io_executor.hpp>

#include <spdlog/logger.h>

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

#include "log/write_budget.h"

namespace ov::host {

class StrangerWarnings : public std::enable_shared_from_this<StrangerWarnings> {
  struct Private {};

 public:
  static std::shared_ptr<StrangerWarnings> create(log::WriteBudget::Policy policy = {});
  StrangerWarnings(Private, log::WriteBudget::Policy policy);

  /// Logs `text` (a format string of ours, also the line's kind) with `args` at warning level
  /// unless its kind has had its lines of the period; the first held back schedules the
  /// kind's summary on `executor`. Peer text among `args` must already be printable.
  template <class... Args>
  void warn(const asio::any_io_executor& executor, fmt::format_string<Args...> text,
            Args&&... args) {
    const fmt::string_view kind = text;
    if (admit(executor, std::string_view(kind.data(), kind.size()))) {
      log_->warn(text, std::forward<Args>(args)...);
    }
  }

  /// Logs the summaries of the kinds whose period has ended.
  void log_held_back();

 private:
  bool admit(const asio::any_io_executor& executor, std::string_view kind);

  std::shared_ptr<spdlog::logger> log_;
  log::WriteBudget budget_;
};

/// A connection's way to the run's StrangerWarnings: them and the connection's executor.
class StrangerLog {
 public:
  StrangerLog(std::shared_ptr<StrangerWarnings> warnings, asio::any_io_executor executor)
      : warnings_(std::move(warnings)), executor_(std::move(executor)) {}

  template <class... Args>
  void warn(fmt::format_string<Args...> text, Args&&... args) const {
    warnings_->warn(executor_, text, std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<StrangerWarnings> warnings_;
  asio::any_io_executor executor_;
};

}  // namespace ov::host
