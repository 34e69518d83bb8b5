#pragma once
// The display label of a stream quality level, as the status and the pages show it.

#include <cstdint>
#include <string_view>

namespace ov::desktop {

/// 0 "流畅", 1 "均衡", 2 "高清", 3 "原画"; any other level "均衡".
std::string_view quality_label(std::uint8_t level);

}  // namespace ov::desktop
