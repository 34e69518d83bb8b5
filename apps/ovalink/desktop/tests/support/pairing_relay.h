#pragma once
// A loopback relay between the program and a host that can make two of the host's pictures
// arrive close together, as a busy network or a late decode makes them arrive: once armed, it
// holds the next large frame from the host (a picture; its Stats are far smaller) and what
// follows it, until a second large frame has come; then it passes the first, waits `gap`,
// and passes the rest. Frames are only cut apart, never opened, and keep their order.
// Header-only, for the tests of the real program.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "tests/support/loopback_relay.h"

namespace ov::desktop::testing {

class PairingRelay {
 public:
  /// Relays connections to 127.0.0.1:`host_port`, one at a time.
  PairingRelay(std::uint16_t host_port, std::chrono::milliseconds gap)
      : gap_(gap), relay_(host_port, [this] { return cutter(); }) {}

  std::uint16_t port() const { return relay_.port(); }

  /// Holds the next picture until the one after it has come.
  void arm() {
    const std::lock_guard lock(mutex_);
    armed_ = true;
  }
  /// Whether a picture is being held now.
  bool holding() {
    const std::lock_guard lock(mutex_);
    return holding_;
  }
  /// Pairs passed on so far.
  int pairs() {
    const std::lock_guard lock(mutex_);
    return pairs_;
  }

 private:
  static constexpr std::size_t kPictureBytes = 400;

  /// Cuts one connection's bytes from the host into whole frames and passes them on.
  testsupport::LoopbackRelay::FromHost cutter() {
    return [this, from_host = std::vector<std::uint8_t>()](std::span<const std::uint8_t> bytes,
                                                           int app) mutable {
      from_host.insert(from_host.end(), bytes.begin(), bytes.end());
      return pass_frames(from_host, app);
    };
  }

  /// Passes whole frames from `from` to `app`; false when the connection is over.
  bool pass_frames(std::vector<std::uint8_t>& from, int app) {
    using protocol::kFrameHeaderLen;
    std::size_t used = 0;
    while (from.size() - used >= kFrameHeaderLen) {
      const auto header = protocol::parse_header(
          std::span<const std::uint8_t, kFrameHeaderLen>(from.data() + used, kFrameHeaderLen));
      if (!header) return false;
      const std::size_t size = kFrameHeaderLen + header->payload_len;
      if (from.size() - used < size) break;
      if (!pass_frame(
              std::vector<std::uint8_t>(from.begin() + static_cast<std::ptrdiff_t>(used),
                                        from.begin() + static_cast<std::ptrdiff_t>(used + size)),
              app)) {
        return false;
      }
      used += size;
    }
    from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
  }

  bool pass_frame(std::vector<std::uint8_t> frame, int app) {
    const bool picture = frame.size() >= kPictureBytes;
    std::unique_lock lock(mutex_);
    if (!holding_) {
      if (!(armed_ && picture)) {
        lock.unlock();
        return testsupport::write_all(app, frame);
      }
      armed_ = false;
      holding_ = true;
      held_.push_back(std::move(frame));
      return true;
    }
    held_.push_back(std::move(frame));
    if (!picture) return true;
    // The second picture: the first goes now, the rest `gap` later, in their order.
    auto held = std::move(held_);
    held_.clear();
    holding_ = false;
    ++pairs_;
    lock.unlock();
    if (!testsupport::write_all(app, held.front())) return false;
    std::this_thread::sleep_for(gap_);
    for (std::size_t i = 1; i < held.size(); ++i) {
      if (!testsupport::write_all(app, held[i])) return false;
    }
    return true;
  }

  std::chrono::milliseconds gap_;
  std::mutex mutex_;
  bool armed_ = false;                           // guarded by mutex_
  bool holding_ = false;                         // guarded by mutex_
  int pairs_ = 0;                                // guarded by mutex_
  std::vector<std::vector<std::uint8_t>> held_;  // guarded by mutex_
  testsupport::LoopbackRelay relay_;  // last: its thread ends before the state above goes
};

}  // namespace ov::desktop::testing
