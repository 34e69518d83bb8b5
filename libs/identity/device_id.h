#pragma once
// The device identity text people type to name a host ("42-1A2B3C" or just "42").

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ov::identity {

/// The device number in a typed device identity: Unicode white space trimmed, the
/// part before the first "-" (trimmed again) read as a decimal u32 with an optional
/// "+". 0 is accepted. Errors (Fault::Peer): "设备 ID 不能为空" for blank text,
/// "设备 ID 非法：{text}（应为数字或 数字-指纹，如 42-1A2B3C）" for anything else.
[[nodiscard]] Result<std::uint32_t> parse_device_id(std::string_view text);

}  // namespace ov::identity
