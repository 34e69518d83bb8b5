/*
 * Tests embedded_host_config, which loads or creates the host identity file under the ProgramData
 * directory and builds the host configuration from it. The fixture points ProgramData at a
 * temporary directory, so the identity lands at ovalink/host.json inside it. The tests cover the
 * default values, reuse of the stored identity on a second call, the gateway argument turning
 * relay on, and a malformed token being reported while the file is left as it was.
 */
#include "host/run/embed.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host/tests/test_support.h"
#include "identity/host_identity.h"

namespace ov::host {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class EmbedTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Members are set up in declaration order, so the temporary directory exists before ProgramData
  // points at it, and the override lasts as long as the fixture.
  ScopedEnv program_data_{"ProgramData", dir_.path().c_str()};
  std::filesystem::path path_ = dir_.path() / "ovalink" / "host.json";
};

TEST_F(EmbedTest, CreatesTheIdentityAndBuildsTheConfiguration) {
  auto flag = make_shared_flag(true);
  auto config = embedded_host_config(std::nullopt, flag);
  ASSERT_TRUE(config) << config.error().chain();
  auto loaded = identity::HostIdentity::load(path_);
  ASSERT_TRUE(loaded && *loaded);
  const auto& identity = **loaded;
  EXPECT_EQ(config->device_id, identity.device_id);
  EXPECT_EQ(config->name, "host-" + std::to_string(identity.device_id));
  EXPECT_EQ(config->mac_short, identity.mac_short);
  EXPECT_EQ(config->identity_path, path_);
  EXPECT_EQ(config->key, crypto::Secret32(*identity.device_key()));
  EXPECT_EQ(config->bitrate_kbps, 5000u);
  EXPECT_EQ(config->listen_port, 43120);
  EXPECT_EQ(config->discovery_port, 43121);
  EXPECT_FALSE(config->require_v2);
  EXPECT_FALSE(config->allow_legacy_relay);
  EXPECT_FALSE(config->relay);
  EXPECT_EQ(config->gateway.to_string(), "127.0.0.1:42117");

  // The flag is the caller's object: a later change reaches the configuration.
  flag->store(false);
  EXPECT_FALSE(config->allow_control->load());

  // The second call must find the file written by the first and keep the same device id and key
  // instead of generating new ones.
  auto again = embedded_host_config(std::nullopt, flag);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id, config->device_id);
  EXPECT_EQ(again->key, config->key);
}

TEST_F(EmbedTest, GatewayTurnsRelayOn) {
  const auto gateway = *SocketAddress::parse("127.0.0.1:5000");
  auto config = embedded_host_config(gateway, make_shared_flag(false));
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->relay);
  EXPECT_EQ(config->gateway, gateway);
}

TEST_F(EmbedTest, BrokenTokenIsReportedNotRepaired) {
  auto identity = identity::HostIdentity::generate(42, "LONGCODE2345").identity;
  // 64 'x' characters are not valid hex, so building the key fails with the hex error, and the
  // stored token must remain unchanged afterwards.
  identity.device_token = std::string(64, 'x');
  ASSERT_TRUE(identity.save(path_));
  auto config = embedded_host_config(std::nullopt, make_shared_flag(true));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().display(), "非法 hex 字符");
  auto still = identity::HostIdentity::load(path_);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->device_token, std::string(64, 'x'));
}

}  // namespace
}  // namespace ov::host
