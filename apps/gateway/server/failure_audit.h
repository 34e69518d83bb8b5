#pragma once
// The audit trail of failures that anyone can cause without credentials (wrong sign-ins,
// requests with an unknown token): from each source address the first few of each action
// in a period get rows of their own, the rest are counted and written as one summary row
// when the period ends, so a flood from one address adds a row a period instead of a row a
// try. The table is bounded; once full, failures from further addresses share one summary.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/server/gateway_timing.h"

namespace ov::gateway {

/// The source shown for failures counted once the table was full.
inline constexpr std::string_view kOtherSources = "其他地址";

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

  explicit FailureAudit(FailureAuditPolicy policy) : policy_(policy) {}
  FailureAudit(const FailureAudit&) = delete;
  FailureAudit& operator=(const FailureAudit&) = delete;

  /// One failure of `action` from `source` at `now`.
  Verdict note(std::string_view source, std::string_view action, Clock::time_point now);

  /// The summaries of the periods ended by `now`, each counting at least one failure; a
  /// source and action whose period ended without any is forgotten (its next failure gets a
  /// row again).
  std::vector<Summary> take_due(Clock::time_point now);

  /// Every summary still held, whatever its period (when the server stops).
  std::vector<Summary> take_all();

  /// Source address and action pairs tracked now.
  std::size_t size() const;

 private:
  struct Tally {
    Clock::time_point since;
    std::size_t rows = 0;
    std::size_t counted = 0;
  };
  using Key = std::pair<std::string, std::string>;

  const FailureAuditPolicy policy_;
  mutable std::mutex mutex_;
  std::map<Key, Tally> tallies_;
};

}  // namespace ov::gateway
