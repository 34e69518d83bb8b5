// Start-up of a host run: the credentials it installs from the configuration and the
// identity file.
#include "host/run/host_main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/compiler.h"
#include "crypto/hash.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/host_under_test.h"
#include "tests/support/ports.h"

namespace ov::host {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::HostSetup;
using testsupport::HostUnderTest;

std::size_t count_lines(const log::testing::Capture& log, std::string_view fragment) {
  const auto texts = log.texts();
  return static_cast<std::size_t>(std::ranges::count_if(
      texts, [&](const std::string& t) { return t.find(fragment) != t.npos; }));
}

// g++ 12 falsely reports the setup's empty optional string as read uninitialised.
OV_GCC12_FALSE_POSITIVE("-Wmaybe-uninitialized")
TEST(HostMainTest, IdentityFileWithAHigherEpochIsInstalledOnceAtStart) {
  log::testing::Capture log("ov_host", spdlog::level::info);
  rt::Runtime runtime({.worker_threads = 2});
  HostSetup setup;
  setup.cred_epoch = 5;
  HostUnderTest host(runtime, setup);
  const auto key = host.initial_identity().device_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(host.state()->cred_epoch(), 5u);
  EXPECT_EQ(host.state()->long_term_digest(), crypto::sha256(ByteView(*key)));
  EXPECT_EQ(count_lines(log, "[audit] credential reload: epoch 1→5"), 1u);
  EXPECT_TRUE(log.contains("被控模式：只转画面（键鼠注入关）"));
}

TEST(HostMainTest, MissingIdentityFileIsWaitedForAndPickedUpByTheWatcher) {
  log::testing::Capture log("ov_host", spdlog::level::info);
  rt::Runtime runtime({.worker_threads = 2});
  HostSetup setup;
  setup.write_identity = false;
  HostUnderTest host(runtime, setup);
  EXPECT_TRUE(log.contains("host.json 尚不存在（" + host.identity_path().string() +
                           "），等待首启创建后热载"));
  // Until then the configured key stands, under epoch 1.
  EXPECT_EQ(host.state()->long_term_digest(), crypto::sha256(ByteView(host.config().key.bytes())));
  EXPECT_EQ(host.state()->cred_epoch(), 1u);

  const auto renewed = host.initial_identity().with_access_code("Nw2345678abc");
  host.save_identity(renewed);
  EXPECT_TRUE(eventually([&] { return host.state()->cred_epoch() == renewed.cred_epoch; }, 10s));
  EXPECT_EQ(host.state()->cred_epoch(), renewed.cred_epoch);
  EXPECT_EQ(host.state()->long_term_digest(), crypto::sha256(ByteView(*renewed.device_key())));
}
OV_GCC12_FALSE_POSITIVE_END

// The close of a stopped run ends once its listener and responder have let their ports go,
// however soon after the stop it starts: a host started next (sharing stopped and started
// again in the application) binds them at once.
TEST(HostMainTest, TheCloseOfAStoppedRunEndsWithItsPortsFree) {
  rt::Runtime runtime({.worker_threads = 2});
  HostUnderTest host(runtime);
  ASSERT_TRUE(testsupport::tcp_port_taken(host.listen_port()));
  ASSERT_TRUE(testsupport::udp_port_bound(host.discovery_port()));
  host.abort_run();
  runtime.block_on(close_host_run(host.state()));
  EXPECT_FALSE(testsupport::tcp_port_taken(host.listen_port()));
  EXPECT_FALSE(testsupport::udp_port_bound(host.discovery_port()));
}

}  // namespace
}  // namespace ov::host
