#include "cli/pad.h"

#include <gtest/gtest.h>

#include <string>

namespace ov::cli {
namespace {

TEST(PadTest, CountsCharactersNotBytesOrColumns) {
  struct Row {
    std::string text;
    std::size_t width;
    std::string left;
    std::string right;
  };
  const Row rows[] = {
      {"ID", 8, "ID      ", "      ID"},
      // Four characters (ten bytes, seven display columns): 18 spaces to reach 22.
      {"视频包:", 22, "视频包:" + std::string(18, ' '), std::string(18, ' ') + "视频包:"},
      {"被控端上报:", 22, "被控端上报:" + std::string(16, ' '),
       std::string(16, ' ') + "被控端上报:"},
      // Longer than the width: printed whole, never cut.
      {"192.168.100.200:43120", 14, "192.168.100.200:43120", "192.168.100.200:43120"},
      {"12345", 5, "12345", "12345"},
      {"", 3, "   ", "   "},
      {"7", 0, "7", "7"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(align_left(row.text, row.width), row.left) << row.text;
    EXPECT_EQ(align_right(row.text, row.width), row.right) << row.text;
  }
}

}  // namespace
}  // namespace ov::cli
