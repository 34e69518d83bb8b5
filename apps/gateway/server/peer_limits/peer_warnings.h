#pragma once
// The warnings that a peer who has proved nothing (or only its own first registration) can
// cause: a malformed frame, a frame its role does not send, a token or key that names
// nobody. Each is logged at most once a period per kind and source, the line after a quiet
// spell saying how many were held back, so a flood of them is a few lines. The table is
// bounded: once full, sources past it share one entry per kind. Log target "ov_gateway".

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ov::gateway {

class PeerWarnings {
 public:
  using Clock = std::chrono::steady_clock;

  PeerWarnings(Clock::duration period, std::size_t tracked) : period_(period), tracked_(tracked) {}
  PeerWarnings(const PeerWarnings&) = delete;
  PeerWarnings& operator=(const PeerWarnings&) = delete;

  /// Logs `line` (a warning of kind `kind`, such as its text template) caused by `source`,
  /// unless that kind from that source was logged less than a period ago.
  void warn(std::string_view kind, std::string_view source, const std::string& line,
            Clock::time_point now = Clock::now());

 private:
  struct Spell {
    Clock::time_point logged;
    std::size_t held_back = 0;
  };

  const Clock::duration period_;
  const std::size_t tracked_;
  std::mutex mutex_;
  std::unordered_map<std::string, Spell> spells_;
};

}  // namespace ov::gateway
