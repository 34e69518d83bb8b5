#pragma once
// The script the shell injects at document start into every page of ours: it defines
// `window.ovShell` and the hidden entry points through which the shell answers.

#include <cstdint>
#include <string>
#include <string_view>

namespace ov::desktop {

/// Name of the script message handler the page posts to.
inline constexpr std::string_view kBridgeHandler = "ovShell";
/// Global object (hidden, not enumerable) through which the shell calls into the page.
inline constexpr std::string_view kBridgeNative = "__ovShellNative";

/// The bridge for a page in window `label`; channels made in it get ids above `channel_base`.
std::string bridge_script(std::string_view label, std::uint64_t channel_base);

}  // namespace ov::desktop
