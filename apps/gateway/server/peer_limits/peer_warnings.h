#pragma once
// The lines that a peer who has proved nothing (or only its own first registration) can
// cause: a malformed frame, a frame its role does not send, a token or key that names
// nobody, a bridge attach to no session. Each is logged at most once a period per kind and
// source, the line after a quiet spell saying how many were held back, so a flood from one
// source is a few lines; and each kind is logged at most so many times a period from all
// sources together, the rest counted into one summary line when the period has ended, so a
// flood from many sources is a few lines too. The table of sources is bounded without sources
// ever sharing an entry: when it is full, the spell that began longest ago gives way (what
// it held back goes into its kind's summary). Log target "ov_gateway".

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "admission/source_table.h"
#include "log/write_budget.h"

namespace ov::gateway {

class PeerWarnings {
 public:
  using Clock = std::chrono::steady_clock;

  /// A line per `period` of each kind and source, `tracked` sources and kinds at once, and
  /// `total` lines of each kind from all sources together.
  PeerWarnings(Clock::duration period, std::size_t tracked, log::WriteBudget::Policy total)
      : period_(period), spells_(tracked), total_(total) {}
  PeerWarnings(const PeerWarnings&) = delete;
  PeerWarnings& operator=(const PeerWarnings&) = delete;

  /// Logs `line` (a warning of kind `kind`, such as its text template) caused by `source`,
  /// unless that kind from that source was logged less than a period ago, or the kind has
  /// had its lines of the total's period.
  void warn(std::string_view kind, std::string_view source, const std::string& line,
            Clock::time_point now = Clock::now());
  /// The same at INFO level.
  void info(std::string_view kind, std::string_view source, const std::string& line,
            Clock::time_point now = Clock::now());

  /// Logs a summary of each kind held back by the total whose period ended by `now`.
  void log_held_back(Clock::time_point now = Clock::now());
  /// Logs a summary of each kind held back by the total, whatever its period (the server
  /// stops).
  void log_all_held_back();

 private:
  struct Spell {
    Clock::time_point logged;
    std::size_t held_back = 0;
  };

  enum class Level { Info, Warn };

  void write(Level level, std::string_view kind, std::string_view source, const std::string& line,
             Clock::time_point now);

  const Clock::duration period_;
  std::mutex mutex_;
  admission::SourceTable<Spell> spells_;
  log::WriteBudget total_;
};

}  // namespace ov::gateway
