/*
 * Checks keysym_for_vk with samples of each kind it maps: letters to lower-case keysyms, digits, F
 * keys, arrows, editing, modifier, keypad and punctuation keys, plus codes outside the table that
 * must give nullopt.
 */
#include "input/vk_keysym.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace ov::input {
namespace {

struct VkRow {
  std::uint16_t vk;
  std::optional<std::uint32_t> keysym;
};

TEST(VkKeysymTest, MapsEachKindOfKey) {
  const VkRow rows[] = {
      {0x41, 0x61},         {0x5A, 0x7a},         {0x30, 0x30},         {0x39, 0x39},
      {0x70, 0xffbe},       {0x87, 0xffd5},       {0x25, 0xff51},       {0x28, 0xff54},
      {0x2E, 0xffff},       {0x08, 0xff08},       {0x0D, 0xff0d},       {0x10, 0xffe1},
      {0xA3, 0xffe4},       {0x12, 0xffe9},       {0x60, 0xffb0},       {0x69, 0xffb9},
      {0x6B, 0xffab},       {0xBA, 0x3b},         {0xDE, 0x27},         {0xC0, 0x60},
      {0x00, std::nullopt}, {0x07, std::nullopt}, {0xFF, std::nullopt}, {0x5F, std::nullopt},
  };
  for (const VkRow& row : rows) EXPECT_EQ(keysym_for_vk(row.vk), row.keysym) << "vk " << row.vk;
}

}  // namespace
}  // namespace ov::input
