#pragma once
// What anyone can make us write (log lines, audit rows), bounded in total: rules per source
// still let many sources write a line each, so on top of them each kind of write gets so many
// a period from all sources together. What is held back is counted and comes out once, as one
// summary, when its period has ended.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace ov::log {

/// Writes of one kind that strangers may cause a minute, from all sources together.
inline constexpr std::size_t kStrangerWritesPerMinute = 20;

/// How many writes of one kind a WriteBudget lets through a period.
struct WriteBudgetPolicy {
  /// Writes of one kind a period.
  std::size_t per_period = kStrangerWritesPerMinute;
  std::chrono::steady_clock::duration period = std::chrono::minutes(1);
};

/// Writes of each kind (a text template, an audit action) that all sources together may cause
/// in a period; the rest are counted for the kind's summary. Kinds are the program's own
/// texts, so the table stays small. Thread-safe.
class WriteBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Policy = WriteBudgetPolicy;

  enum class Verdict {
    Write,  ///< write it
    Hold,   ///< counted for the kind's summary (due once its period has ended); nothing
            ///< written now
  };

  /// Kinds held back in a period that has ended, with how many writes they stand for.
  struct Held {
    std::string kind;
    std::size_t count = 0;

    friend bool operator==(const Held&, const Held&) = default;
  };

  explicit WriteBudget(Policy policy = {}) : policy_(policy) {}
  WriteBudget(const WriteBudget&) = delete;
  WriteBudget& operator=(const WriteBudget&) = delete;

  const Policy& policy() const { return policy_; }

  /// Whether a write of `kind` at `now` fits in its period; one held back counts `weight`
  /// (a write that stands for several events, such as a summary, holds them all back).
  Verdict admit(std::string_view kind, Clock::time_point now = Clock::now(),
                std::size_t weight = 1);

  /// Counts `weight` events of `kind` as held back without trying to write them (they were
  /// counted elsewhere and that count is being given up).
  void hold(std::string_view kind, std::size_t weight, Clock::time_point now = Clock::now());

  /// Gives back a write of `kind` admitted at `admitted_at` that was not made after all: it
  /// no longer counts among its period's writes. A period begun after `admitted_at` keeps its
  /// count (the write was counted in an earlier one, which is over).
  void give_back(std::string_view kind, Clock::time_point admitted_at);

  /// The kinds whose period ended by `now` with writes held back, each once; kinds whose
  /// period ended are forgotten.
  std::vector<Held> take_due(Clock::time_point now = Clock::now());

  /// Every kind with writes held back, whatever its period (the program stops).
  std::vector<Held> take_all();

 private:
  struct Window {
    Clock::time_point since;
    std::size_t written = 0;
    std::size_t held = 0;
  };

  /// The window of `kind` at `now`: a new one when its period has ended (its held count
  /// moves to `due_`).
  Window& window(std::string_view kind, Clock::time_point now);

  const Policy policy_;
  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  /// Held counts of windows that ended while their kind was written again.
  std::vector<Held> due_;
};

/// Logs one warning for each kind in `held`: "{}：各来源另有 {} 条同类记录未逐条写出（每 {} 秒至多
/// {} 条）" (kind, count, the policy's period in seconds and writes a period).
void log_held_back(spdlog::logger& log, const std::vector<WriteBudget::Held>& held,
                   const WriteBudget::Policy& policy);

}  // namespace ov::log
