#include "input/vk_keysym.h"

#include <array>
#include <utility>

namespace ov::input {

namespace {

// Single-key codes that are not part of a contiguous run (virtual-key code, keysym).
constexpr std::array<std::pair<std::uint16_t, std::uint32_t>, 51> kSingleKeys{{
    {0x08, 0xff08},  // Back → BackSpace
    {0x09, 0xff09},  // Tab
    {0x0C, 0xff0b},  // Clear
    {0x0D, 0xff0d},  // Return
    {0x10, 0xffe1},  // Shift → Shift_L
    {0x11, 0xffe3},  // Control → Control_L
    {0x12, 0xffe9},  // Menu → Alt_L
    {0x13, 0xff13},  // Pause
    {0x14, 0xffe5},  // Capital → Caps_Lock
    {0x1B, 0xff1b},  // Escape
    {0x20, 0x0020},  // space
    {0x21, 0xff55},  // Prior
    {0x22, 0xff56},  // Next
    {0x23, 0xff57},  // End
    {0x24, 0xff50},  // Home
    {0x25, 0xff51},  // Left
    {0x26, 0xff52},  // Up
    {0x27, 0xff53},  // Right
    {0x28, 0xff54},  // Down
    {0x2C, 0xff61},  // Snapshot → Print
    {0x2D, 0xff63},  // Insert
    {0x2E, 0xffff},  // Delete
    {0x5B, 0xffeb},  // LWin → Super_L
    {0x5C, 0xffec},  // RWin → Super_R
    {0x5D, 0xff67},  // Apps → Menu
    {0x6A, 0xffaa},  // Multiply → KP_Multiply
    {0x6B, 0xffab},  // Add → KP_Add
    {0x6C, 0xffac},  // Separator → KP_Separator
    {0x6D, 0xffad},  // Subtract → KP_Subtract
    {0x6E, 0xffae},  // Decimal → KP_Decimal
    {0x6F, 0xffaf},  // Divide → KP_Divide
    {0x90, 0xff7f},  // NumLock → Num_Lock
    {0x91, 0xff14},  // Scroll → Scroll_Lock
    {0xA0, 0xffe1},  // LShift
    {0xA1, 0xffe2},  // RShift
    {0xA2, 0xffe3},  // LControl
    {0xA3, 0xffe4},  // RControl
    {0xA4, 0xffe9},  // LMenu → Alt_L
    {0xA5, 0xffea},  // RMenu → Alt_R
    {0xBA, 0x003b},  // OEM_1 ;
    {0xBB, 0x003d},  // OEM_PLUS =
    {0xBC, 0x002c},  // OEM_COMMA ,
    {0xBD, 0x002d},  // OEM_MINUS -
    {0xBE, 0x002e},  // OEM_PERIOD .
    {0xBF, 0x002f},  // OEM_2 /
    {0xC0, 0x0060},  // OEM_3 `
    {0xDB, 0x005b},  // OEM_4 [
    {0xDC, 0x005c},  // OEM_5 backslash
    {0xDD, 0x005d},  // OEM_6 ]
    {0xDE, 0x0027},  // OEM_7 '
    {0xE2, 0x003c},  // OEM_102 <
}};

}  // namespace

std::optional<std::uint32_t> keysym_for_vk(std::uint16_t vk) {
  if (vk >= 0x30 && vk <= 0x39) return vk;                     // digits: same code as ASCII
  if (vk >= 0x41 && vk <= 0x5A) return vk + 0x20u;             // letters: the lower-case keysym
  if (vk >= 0x60 && vk <= 0x69) return 0xffb0u + (vk - 0x60);  // KP_0 … KP_9
  if (vk >= 0x70 && vk <= 0x87) return 0xffbeu + (vk - 0x70);  // F1 … F24
  for (const auto& [code, keysym] : kSingleKeys) {
    if (code == vk) return keysym;
  }
  return std::nullopt;
}

}  // namespace ov::input
