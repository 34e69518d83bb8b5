#pragma once
// How many sessions a host serves at once, direct and relayed together. Every session costs
// an encoder thread, an encoder and a link's buffers while it streams, and a controller
// holding the access code could otherwise open as many as it likes. A session holds its
// place from the proof of its credential until its link ends.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/charge.h"
#include "log/throttle.h"

namespace ov::host {

/// The most sessions a host serves at once: twice the few controllers that watch one screen
/// together, with room for links still closing. Each streaming session holds an encoder of
/// the screen's size (some 35 MiB at 1920×1080, 100 MiB at 3840×2160), so this bounds what
/// the streams of a host can hold.
inline constexpr std::size_t kMaxSessions = 8;

/// How often the refusal of a session past the bound is logged at most.
inline constexpr std::chrono::seconds kSessionRefusalLinePeriod{1};

/// One session's place; given back when destroyed. Move-only.
class SessionPlace {
 public:
  SessionPlace() = default;

  /// Whether this holds a place (a default or moved-from one does not).
  explicit operator bool() const { return static_cast<bool>(held_); }

 private:
  friend class SessionPlaces;
  struct Giving {
    using Owner = std::shared_ptr<std::atomic<std::size_t>>;
    using Token = bool;
    static void give_back(Owner& taken, Token&) noexcept { taken->fetch_sub(1); }
  };
  explicit SessionPlace(std::shared_ptr<std::atomic<std::size_t>> taken)
      : held_(std::move(taken), true) {}

  Charge<Giving> held_;
};

/// The places of one host run. Thread-safe; places may outlive it.
class SessionPlaces {
 public:
  explicit SessionPlaces(std::size_t limit = kMaxSessions) : limit_(limit) {}

  /// A place for one more session; nullopt when `limit` places are held.
  std::optional<SessionPlace> take();
  /// Places held now.
  std::size_t taken() const { return taken_->load(); }
  std::size_t limit() const { return limit_.load(); }
  /// Another limit, for places taken from now on (tests that load a host with more
  /// sessions than kMaxSessions).
  void set_limit(std::size_t limit) { limit_.store(limit); }

  /// Whether a refusal may be logged now (at most once per kSessionRefusalLinePeriod): the
  /// number of refusals held back since the last line, or nullopt to hold this one back.
  std::optional<std::size_t> admit_refusal_line() { return refusal_lines_.admit(); }

 private:
  std::atomic<std::size_t> limit_;
  const std::shared_ptr<std::atomic<std::size_t>> taken_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  log::Throttle refusal_lines_{kSessionRefusalLinePeriod};
};

}  // namespace ov::host
