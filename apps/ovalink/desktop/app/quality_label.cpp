/*
 * Maps a stream quality level to its fixed display label.
 */
#include "desktop/app/quality_label.h"

#include <array>

namespace ov::desktop {

std::string_view quality_label(std::uint8_t level) {
  static constexpr std::array<std::string_view, 4> kLabels = {"流畅", "均衡", "高清", "原画"};
  // For example, level 7 falls back to index 1.
  return level < kLabels.size() ? kLabels[level] : kLabels[1];
}

}  // namespace ov::desktop
