#pragma once
// The quality tiers a controller picks with the quality byte of StreamStart: a label for
// the log, the encoder's bit rate and the longest edge the picture is scaled down to.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ov::host {

struct QualityTier {
  std::uint8_t level = 1;
  std::string_view label;
  std::uint32_t kbps = 0;
  /// Pictures whose larger side exceeds this are scaled down; none keeps the captured size.
  std::optional<std::uint32_t> max_edge;

  friend bool operator==(const QualityTier&, const QualityTier&) = default;
};

/// The bit rate of the top tier never falls below this, whatever the host is configured to.
inline constexpr std::uint32_t kTopTierMinKbps = 12000;

/// The tier for `level` (levels above 3 count as 1); the top tier (3) runs at
/// max(12000, `configured_kbps`) and keeps the captured size.
QualityTier quality_tier(std::uint8_t level, std::uint32_t configured_kbps);

/// The frame rate a stream asks for: 0 means 30, anything else is passed on unchanged.
inline std::uint8_t requested_fps(std::uint8_t fps) { return fps == 0 ? 30 : fps; }

}  // namespace ov::host
