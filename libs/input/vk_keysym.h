#pragma once
// The controller names keys by Windows virtual-key code; X injects keysyms. The table holds
// letters, digits, F1-F24, arrows, editing and modifier keys, the numeric keypad and the
// punctuation keys of a US layout (the unshifted symbol of each key).

#include <cstdint>
#include <optional>

namespace ov::input {

/// The keysym for virtual-key `vk`; none for a code outside the table.
std::optional<std::uint32_t> keysym_for_vk(std::uint16_t vk);

}  // namespace ov::input
