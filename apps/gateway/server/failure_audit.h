#pragma once
// Audit rows (and the lines that go with them) folded by who caused them. Used twice: for
// the failures that anyone can cause without credentials (wrong sign-ins, requests with an
// unknown token), by source address; and for what signed-in users and registered devices
// cause (sign-ins, registrations and their ends, connection requests), by principal. From
// each source (or principal) the first few of each action in a period get rows of their own,
// the rest are counted and written as one summary row when the period ends, so a flood from
// one address adds a row a period instead of a row a try. On top of that each action gets so
// many rows a period from all of them together (their own rows and the summaries alike); what
// is held back comes out as one summary row of all when its period has ended, so a flood from
// many addresses (or accounts, or devices) adds a few rows too. The table is bounded without
// two ever sharing a tally: when it is full, the tally whose period began longest ago gives
// way, its count going into the summary of all.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "admission/source_table.h"
#include "gateway/server/gateway_timing.h"
#include "log/write_budget.h"

namespace ov::gateway {

/// The source shown for failures summed over all sources.
inline constexpr std::string_view kAllSources = "各来源";
/// The principal shown for writes summed over all users and devices.
inline constexpr std::string_view kAllPrincipals = "各用户与设备";

class FailureAudit {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict {
    Row,     ///< write the failure's own row (and its log line)
    Counted  ///< counted into the source's summary; nothing written now
  };

  /// Failures counted for one source address and action since their last summary.
  struct Summary {
    std::string source;
    std::string action;
    std::size_t count = 0;

    friend bool operator==(const Summary&, const Summary&) = default;
  };

  /// Rows per source as `policy` says, and `total` rows of each action from all sources,
  /// whose summaries name `all` as their source.
  FailureAudit(FailureAuditPolicy policy, log::WriteBudget::Policy total,
               std::string_view all = kAllSources)
      : policy_(policy), tallies_(policy.tracked), total_(total), all_(all) {}
  FailureAudit(const FailureAudit&) = delete;
  FailureAudit& operator=(const FailureAudit&) = delete;

  /// One failure of `action` from `source` at `now`.
  Verdict note(std::string_view source, std::string_view action, Clock::time_point now);

  /// Gives back a failure of `action` from `source` that `note` gave a row at `noted_at`,
  /// when that row could not be written: it counts neither among the source's rows nor among
  /// its action's rows from all. A tally or total whose period began after `noted_at` keeps
  /// its count (the row was counted in an earlier period, which is over).
  void give_back(std::string_view source, std::string_view action, Clock::time_point noted_at);

  /// The summaries of the periods ended by `now`, each counting at least one failure, as far
  /// as their action's rows from all sources last; then one summary of all sources
  /// (named as the constructor says) for each action whose rows ran out in a period that has ended.
  /// A source and action whose period ended without any is forgotten (its next failure gets a row
  /// again).
  std::vector<Summary> take_due(Clock::time_point now);

  /// Every summary still held, whatever its period (when the server stops), by the same rule.
  std::vector<Summary> take_all(Clock::time_point now = Clock::now());

  /// Source address and action pairs tracked now.
  std::size_t size() const;

 private:
  struct Tally {
    Clock::time_point since;
    std::size_t rows = 0;
    std::size_t counted = 0;
  };

  /// The summary of the tally under `key` counting `count`, if its action's rows allow it.
  void offer(std::vector<Summary>& due, std::string_view key, std::size_t count,
             Clock::time_point now);
  /// The summaries of all sources that `held` stands for.
  void add_all_sources(std::vector<Summary>& due,
                       const std::vector<log::WriteBudget::Held>& held) const;

  const FailureAuditPolicy policy_;
  mutable std::mutex mutex_;
  /// Keyed by the action, a line break and the source.
  admission::SourceTable<Tally> tallies_;
  log::WriteBudget total_;
  const std::string all_;
};

}  // namespace ov::gateway
