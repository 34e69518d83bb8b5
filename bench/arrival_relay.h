#pragma once
// A loopback relay between the desktop program and a host that notes when bytes from the
// host reach the program: the instant a change's Video message arrives, without looking into
// the sealed messages. On a still screen the first large read after a change is its
// picture; the host's Stats are far smaller.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tests/support/loopback_relay.h"

namespace ov::bench {

class ArrivalRelay {
 public:
  explicit ArrivalRelay(std::uint16_t host_port) : relay_(host_port, [this] { return noter(); }) {}

  std::uint16_t port() const { return relay_.port(); }

  using Instant = std::chrono::steady_clock::time_point;

  /// When the first read of at least kPictureBytes from the host came after `since`.
  std::optional<Instant> picture_after(Instant since) {
    const std::lock_guard lock(mutex_);
    auto it = std::partition_point(reads_.begin(), reads_.end(),
                                   [&](const auto& read) { return read.first <= since; });
    for (; it != reads_.end(); ++it) {
      if (it->second >= kPictureBytes) return it->first;
    }
    return std::nullopt;
  }

  /// When the last read of at least kPictureBytes from the host came before `until`.
  std::optional<Instant> picture_before(Instant until) {
    const std::lock_guard lock(mutex_);
    auto it = std::partition_point(reads_.begin(), reads_.end(),
                                   [&](const auto& read) { return read.first < until; });
    while (it != reads_.begin()) {
      --it;
      if (it->second >= kPictureBytes) return it->first;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kPictureBytes = 400;

  /// Notes when each read from the host came, then passes it on unchanged.
  testsupport::LoopbackRelay::FromHost noter() {
    return [this](std::span<const std::uint8_t> bytes, int app) {
      {
        const std::lock_guard lock(mutex_);
        reads_.emplace_back(std::chrono::steady_clock::now(), bytes.size());
      }
      return testsupport::write_all(app, bytes);
    };
  }

  std::mutex mutex_;
  std::vector<std::pair<Instant, std::size_t>> reads_;  // guarded by mutex_
  testsupport::LoopbackRelay relay_;  // last: its thread ends before the state above goes
};

}  // namespace ov::bench
