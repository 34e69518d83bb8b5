#include "controller/cli/cmd_discover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/peer_text.h"
#include "controller/tests/cmd_fixture.h"

namespace ov::controller {
namespace {

DiscoveredDevice device(std::uint32_t id, std::string name, std::uint32_t ip, std::uint16_t port) {
  return DiscoveredDevice{std::move(name), {ip, 43121}, id, port, 1};
}

/// Answers every round with `devices`.
DiscoverFn answering(std::vector<DiscoveredDevice> devices) {
  return [devices](std::string, std::uint64_t, std::uint16_t) -> asio::awaitable<DiscoveryResult> {
    co_return DiscoveryResult(devices);
  };
}

class DiscoverCommandTest : public ::testing::Test, protected testing::CommandFixture {};

TEST_F(DiscoverCommandTest, TablePadsByCharactersAndNeverCuts) {
  const std::vector<DiscoveredDevice> devices = {
      device(42, "客厅电脑", 0x7F000001, 43120),
      device(123456789, "a-very-long-host-name-x", 0xC0A80114, 43120),
  };
  EXPECT_EQ(discover_table(devices),
            "ID       名称                   直连地址           能力       来源\n"
            "42       客厅电脑                 127.0.0.1:43120 1        127.0.0.1:43121\n"
            "123456789 a-very-long-host-name-x 192.168.1.20:43120 1        192.168.1.20:43121\n");
}

TEST_F(DiscoverCommandTest, AHostileNameCannotForgeRowsOrControlTheTerminal) {
  // Fifty line breaks and a forged row, a screen clear and a title.
  std::string forged = "\x1b[2J\x1b]0;t\x07x";
  for (int i = 0; i < 50; ++i) forged += "\n";
  forged += "666      伪造设备 10.0.0.1:1";
  const std::string table = discover_table({device(42, forged, 0x7F000001, 43120)});
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << table;
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
  EXPECT_NE(table.find("42       " + ov::printable_peer_text(forged) + " 127.0.0.1:43120"),
            std::string::npos)
      << table;
}

TEST_F(DiscoverCommandTest, NoAnswerPrintsTheEmptyLine) {
  testing::NoDevices none;
  ctx_.discover = none.fn();
  auto done = rt_.block_on(run_discover(args_, 0, &ctx_));
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(out_.str(), "（未发现设备）\n");
}

TEST_F(DiscoverCommandTest, TheCredentialIsThePasswordThenTheUserTokenThenThePassPhrase) {
  struct Row {
    std::optional<std::string> password;
    std::optional<std::string> auth_token;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"CODE", "USER", "CODE"},
      {std::nullopt, "USER", "USER"},
      {std::nullopt, std::nullopt, std::string(kDefaultTokenPass)},
  };
  for (const Row& row : rows) {
    testing::NoDevices none;
    ctx_.discover = none.fn();
    args_.password = row.password;
    args_.auth_token = row.auth_token;
    ASSERT_TRUE(rt_.block_on(run_discover(args_, 0, &ctx_)));
    EXPECT_EQ(*none.credential, row.expected);
  }
}

TEST_F(DiscoverCommandTest, ResolveTakesTheRequestedDeviceOrSaysItIsMissing) {
  ctx_.discover =
      answering({device(7, "seven", 0x7F000001, 5001), device(42, "x", 0x7F000001, 5002)});
  auto found = rt_.block_on(resolve_addr_by_discovery("c", 42, 43121, &ctx_));
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(endpoint_text(*found), "127.0.0.1:5002");
  EXPECT_EQ(out_.str(), "未指定 --addr，UDP 发现设备 42 ...\n");

  out_.str("");
  auto missing = rt_.block_on(resolve_addr_by_discovery("c", 43, 43121, &ctx_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "发现列表中没有设备 43（被控端在线？发现端口对？）");
  EXPECT_EQ(out_.str(), "未指定 --addr，UDP 发现设备 43 ...\n");
}

}  // namespace
}  // namespace ov::controller
