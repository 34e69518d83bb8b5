/*
 * Picks a controller's quality tier: label, bit rate and longest edge, all fixed per level except
 * the top tier's rate.
 */
#include "host/stream/quality_tier.h"

#include <algorithm>

namespace ov::host {

QualityTier quality_tier(std::uint8_t level, std::uint32_t configured_kbps) {
  switch (level) {
    case 0: return {0, "流畅", 2000, 1280};
    case 2: return {2, "高清", 8000, 2560};
    case 3: return {3, "原画", std::max(kTopTierMinKbps, configured_kbps), std::nullopt};
    // Level 1 and any level above 3.
    default: return {1, "均衡", 5000, 1920};
  }
}

}  // namespace ov::host
