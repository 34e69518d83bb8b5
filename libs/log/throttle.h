#pragma once
// Keeping what others can trigger from filling the log: a line that may come at most once
// per period, and warnings a peer can repeat at will, logged only the first few times.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ov::log {

/// At most one line per period, whoever asks. Thread-safe.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(Clock::duration period) : period_(period) {}

  /// Whether a line may be written now (the first call always may): the number of calls
  /// refused since the last admitted one, or nullopt while the period runs.
  std::optional<std::size_t> admit(Clock::time_point now = Clock::now());

 private:
  const Clock::duration period_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  std::size_t held_back_ = 0;
};

/// A line that comes once per event, such as an accepted connection, kept readable under a
/// flood: the first `burst` lines of a period are written; once some were held back, the
/// next period writes only its first line, carrying the count held back before it, until a
/// period passes with nothing held back. So a steady flood is one line a period. Thread-safe.
class BurstThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  BurstThrottle(std::size_t burst, Clock::duration period) : burst_(burst), period_(period) {}

  /// Whether a line may be written now: the number of lines held back since the last one
  /// written, or nullopt to hold this one back.
  std::optional<std::size_t> admit(Clock::time_point now = Clock::now());

 private:
  const std::size_t burst_;
  const Clock::duration period_;
  std::mutex mutex_;
  std::optional<Clock::time_point> period_start_;
  std::size_t written_ = 0;
  std::size_t held_back_ = 0;
};

/// A Throttle for each kind of line (a text template, with whatever part of its values
/// tells kinds apart, such as a frame type): at most one line per period of each kind,
/// whoever asks. Kinds are the program's own texts, so the table stays small. Thread-safe.
class KindThrottle {
 public:
  using Clock = Throttle::Clock;

  explicit KindThrottle(Clock::duration period) : period_(period) {}

  /// Throttle::admit for the line of kind `kind`.
  std::optional<std::size_t> admit(std::string_view kind, Clock::time_point now = Clock::now());

 private:
  const Clock::duration period_;
  std::mutex mutex_;
  std::map<std::string, Throttle, std::less<>> kinds_;
};

/// The warnings of one peer by kind (a warning's text template, whatever values it carries):
/// each kind is logged the first `repeats` times, the next one is the last and says the
/// kind goes quiet, the rest are held back. Kinds are the program's own texts, so the table
/// stays small. Not thread-safe: one filter per peer, used by the task that serves it.
class RepeatFilter {
 public:
  enum class Verdict {
    Log,   ///< log it
    Last,  ///< log it, and say that further warnings of this kind are held back
    Quiet  ///< hold it back
  };

  explicit RepeatFilter(std::size_t repeats = 3) : repeats_(repeats) {}

  Verdict admit(std::string_view kind);

 private:
  std::size_t repeats_;
  std::map<std::string, std::size_t, std::less<>> seen_;
};

}  // namespace ov::log
