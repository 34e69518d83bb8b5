#pragma once
// Registrations of one device, served at most one per spacing. A host registers again only
// after its link has ended and it has waited (3 s, longer after refusals), so a spacing below
// that never holds a real host back; a client that registers a device's key again and again
// gets one registration served per spacing, whatever the addresses and connections it uses.
// The table holds only devices served within the last spacing, so it is as large as the
// registrations of a few seconds. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace ov::gateway {

class RegistrationSpacing {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RegistrationSpacing(Clock::duration spacing) : spacing_(spacing) {}
  RegistrationSpacing(const RegistrationSpacing&) = delete;
  RegistrationSpacing& operator=(const RegistrationSpacing&) = delete;

  /// Whether a registration of `device_id` may be served at `now`: none was served within the
  /// spacing before. A grant is noted.
  bool take(std::uint32_t device_id, Clock::time_point now);

  /// Whether a registration of `device_id` was served within the spacing before `now`: the
  /// next is refused whatever its key proves, so it need not be checked. Notes nothing.
  bool recent(std::uint32_t device_id, Clock::time_point now) const;

  /// Devices noted now.
  std::size_t size() const;

 private:
  const Clock::duration spacing_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Clock::time_point> served_;
  /// The size at which devices served longer ago than the spacing are forgotten next.
  std::size_t sweep_at_ = 256;
};

}  // namespace ov::gateway
