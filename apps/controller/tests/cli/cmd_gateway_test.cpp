#include "controller/cli/cmd_gateway.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::controller {
namespace {

TEST(DeviceTableTest, PadsByCharactersAndPrintsLongValuesWhole) {
  const std::vector<protocol::DeviceListEntry> entries = {
      {42, "书房电脑", "研发", true, "203.0.113.5:40000"},
      {7, "a-device-name-of-25-chars", "default", false, std::nullopt},
      {9, "line\nbreak", "g", true, std::nullopt},
  };
  EXPECT_EQ(device_table(entries),
            "ID       名称                   分组           在线       观测地址\n"
            "42       书房电脑                 研发           是        203.0.113.5:40000\n"
            "7        a-device-name-of-25-chars default      否        -\n"
            "9        line\\nbreak          g            是        -\n");
}

}  // namespace
}  // namespace ov::controller
