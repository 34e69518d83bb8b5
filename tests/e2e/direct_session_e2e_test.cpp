// A real host run and the real controller library on one runtime, over loopback: the v2
// handshake with its grant and echo, reconnection with a saved session token, the one-shot
// temporary code, and connections that never become sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "crypto/credential.h"
#include "crypto/x25519.h"
#include "identity/host_identity.h"
#include "log/testing.h"
#include "protocol/handshake_payloads.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/host_under_test.h"
#include "tests/support/raw_peer.h"
#include "tests/support/read_only_mount.h"

namespace ov::e2e {
namespace {

using testsupport::HostSetup;
using testsupport::HostUnderTest;
using testsupport::RawPeer;

/// A v1 hello presenting `credential` to `device_id`.
protocol::Frame v1_hello(std::uint32_t device_id, const std::string& credential) {
  const crypto::KeyPair pair = crypto::generate_keypair();
  return protocol::make_frame(
      protocol::DirectHello{device_id, crypto::key_from_text(credential), pair.public_key});
}

TEST(DirectSessionE2eTest, V2HandshakeGrantsATokenAndTextComesBackAsTheHostsEcho) {
  rt::Runtime runtime({.worker_threads = 4});
  HostUnderTest host(runtime);

  auto link = runtime.block_on(dial(host.endpoint(), host.access_code(), host.device_id()));
  ASSERT_TRUE(link) << link.error().chain();
  EXPECT_EQ(link->session_id(), 0x80000001u);  // the listener's first direct session
  auto echoed = runtime.block_on(echo(&*link, "你好，e2e"));
  ASSERT_TRUE(echoed) << echoed.error().chain();
  EXPECT_EQ(*echoed, host_echo(host.device_id(), "你好，e2e"));
  // The SessionGrant came before the echo and went into the token slot.
  ASSERT_TRUE(link->granted_token().has_value());
  EXPECT_TRUE(host.state()->verify_session_token(link->granted_token()->bytes()));
  EXPECT_TRUE(host.state()->presence(link->session_id()).all_registered());
}

TEST(DirectSessionE2eTest, SavedSessionTokenReconnectsWithoutANewGrant) {
  rt::Runtime runtime({.worker_threads = 4});
  HostUnderTest host(runtime);

  std::string token;
  {
    auto first = runtime.block_on(dial(host.endpoint(), host.access_code(), host.device_id()));
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_TRUE(runtime.block_on(echo(&*first, "one")));
    token = token_text(*first);
    ASSERT_EQ(token.size(), 64u);
  }  // the first link closes

  auto again = runtime.block_on(dial(host.endpoint(), token, host.device_id()));
  ASSERT_TRUE(again) << again.error().chain();
  auto echoed = runtime.block_on(echo(&*again, "two"));
  ASSERT_TRUE(echoed) << echoed.error().chain();
  EXPECT_EQ(*echoed, host_echo(host.device_id(), "two"));
  EXPECT_FALSE(again->granted_token().has_value()) << "a token session gets no new grant";
  EXPECT_EQ(host.state()->session_token_count(), 1u);
}

TEST(DirectSessionE2eTest, OneShotTemporaryCodeWorksOnceAndIsReplacedInHostJson) {
  rt::Runtime runtime({.worker_threads = 4});
  const std::string temp = "Tmp2345678ab";
  HostSetup setup;
  setup.temp_code = temp;
  setup.temp_one_shot = true;
  HostUnderTest host(runtime, setup);

  auto used = runtime.block_on(dial(host.endpoint(), temp, host.device_id()));
  ASSERT_TRUE(used) << used.error().chain();
  ASSERT_TRUE(runtime.block_on(echo(&*used, "temp")));
  EXPECT_TRUE(used->granted_token().has_value()) << "an access code earns a grant";

  std::optional<std::string> replacement;
  ASSERT_TRUE(eventually([&] {
    replacement = host.load_identity().temp_access_code;
    return replacement && *replacement != temp;
  })) << "host.json still holds the used code";
  EXPECT_EQ(replacement->size(), 12u);
  EXPECT_TRUE(host.load_identity().temp_one_shot);

  auto reused = runtime.block_on(dial(host.endpoint(), temp, host.device_id()));
  ASSERT_FALSE(reused) << "a one-shot code must not work twice";
  EXPECT_TRUE(reused.error().display().starts_with("握手 v2 认证失败")) << reused.error().chain();

  auto fresh = runtime.block_on(dial(host.endpoint(), *replacement, host.device_id()));
  ASSERT_TRUE(fresh) << fresh.error().chain();
}

// A one-shot code is spent only where host.json records it. With the identity's folder on a
// read-only mount its replacement cannot be saved, so the code opens nothing, over v2 or v1,
// in a run and in the run after a restart, and the log says why; host.json keeps the code,
// which was never spent: once the folder can be written again it opens one session.
TEST(DirectSessionE2eTest, AOneShotCodeWhoseReplacementCannotBeSavedOpensNothingAcrossARestart) {
  if (!testsupport::in_private_mounts()) return testsupport::rerun_in_private_mounts();
  testsupport::TempDir folder;
  const std::string temp = "Tmp2345678ab";
  const auto on_file = identity::HostIdentity::generate()
                           .identity.with_temp_code(temp, 7200, /*one_shot=*/true)
                           .identity;
  ASSERT_TRUE(on_file.save(folder.path() / "host.json"));
  HostSetup setup;
  setup.identity_dir = folder.path();

  auto frozen = testsupport::ReadOnlyMount::make(folder.path());
  ASSERT_TRUE(frozen) << frozen.error();
  {
    // Its own runtime: the runs' last file jobs end with it, before the folder is writable.
    rt::Runtime runtime({.worker_threads = 4});
    for (const bool v2 : {true, false}) {  // the second run is the first one restarted
      log::testing::Capture log("ov_host", spdlog::level::warn);
      HostUnderTest host(runtime, setup);
      if (v2) {
        auto refused = runtime.block_on(dial(host.endpoint(), temp, host.device_id()));
        ASSERT_FALSE(refused) << "a session opened on a code host.json still names";
        EXPECT_TRUE(refused.error().display().starts_with("握手 v2 认证失败"))
            << refused.error().chain();
      } else {
        RawPeer peer(host.listen_port());
        ASSERT_TRUE(peer.send(v1_hello(host.device_id(), temp)));
        auto ack = peer.read_frame(kWait);
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(ack->payload, (Bytes{1, 0, 0, 0, 0, 0})) << "a session opened after the restart";
      }
      EXPECT_TRUE(log.wait_for("临时密码的新码未能写入 host.json，本次不予接受：", 10s));
      EXPECT_TRUE(log.contains("Read-only file system")) << ::testing::PrintToString(log.texts());
      EXPECT_TRUE(log.contains(fmt::format("直连 v{} ", v2 ? 2 : 1)))
          << ::testing::PrintToString(log.texts());
      EXPECT_EQ(host.load_identity(), on_file);
      EXPECT_EQ(host.state()->session_token_count(), 0u);
    }
  }

  ASSERT_TRUE(frozen->release());
  rt::Runtime runtime({.worker_threads = 4});
  HostUnderTest host(runtime, setup);
  auto used = runtime.block_on(dial(host.endpoint(), temp, host.device_id()));
  ASSERT_TRUE(used) << used.error().chain();
  const auto replaced = host.load_identity().temp_access_code;
  EXPECT_TRUE(replaced && *replaced != temp) << "granted before the replacement was saved";
}

TEST(DirectSessionE2eTest, RequireV2RefusesV1WithTheSixByteAcknowledgement) {
  rt::Runtime runtime({.worker_threads = 4});
  HostSetup setup;
  setup.require_v2 = true;
  HostUnderTest host(runtime, setup);

  RawPeer peer(host.listen_port());
  ASSERT_TRUE(peer.send(v1_hello(host.device_id(), host.access_code())));
  auto ack = peer.read_frame(kWait);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->frame_type, protocol::FrameType::DirectHelloAck);
  EXPECT_EQ(ack->payload, (Bytes{1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(peer.wait_closed(kWait));

  // v2 still works on the same host.
  auto link = runtime.block_on(dial(host.endpoint(), host.access_code(), host.device_id()));
  ASSERT_TRUE(link) << link.error().chain();
}

TEST(DirectSessionE2eTest, BadOrSilentFirstFramesAreDroppedWithoutDisturbingASession) {
  rt::Runtime runtime({.worker_threads = 4});
  HostSetup setup;
  setup.timing.handshake = 300ms;
  HostUnderTest host(runtime, setup);
  log::testing::Capture log("ov_host", spdlog::level::warn);

  auto link = runtime.block_on(dial(host.endpoint(), host.access_code(), host.device_id()));
  ASSERT_TRUE(link) << link.error().chain();

  RawPeer junk(host.listen_port());
  ASSERT_TRUE(junk.send_bytes(
      ByteView(reinterpret_cast<const std::uint8_t*>("GET / HTTP/1.1\r\n\r\n"), 18)));
  RawPeer silent(host.listen_port());
  const auto silent_since = std::chrono::steady_clock::now();
  RawPeer no_handshake(host.listen_port());
  ASSERT_TRUE(
      no_handshake.send(protocol::Frame{protocol::FrameType::Heartbeat, Bytes{0, 0, 0, 0}}));

  EXPECT_TRUE(junk.wait_closed(kWait)) << "a malformed first frame ends the connection";
  EXPECT_TRUE(no_handshake.wait_closed(kWait)) << "a first frame that is no hello ends it";
  EXPECT_TRUE(silent.wait_closed(kWait)) << "a silent peer is dropped after the limit";
  EXPECT_GE(std::chrono::steady_clock::now() - silent_since, 300ms);
  EXPECT_TRUE(log.wait_for("deadline has elapsed", kWait));

  // The session that was established before is untouched.
  auto echoed = runtime.block_on(echo(&*link, "still here"));
  ASSERT_TRUE(echoed) << echoed.error().chain();
  EXPECT_EQ(*echoed, host_echo(host.device_id(), "still here"));
  EXPECT_TRUE(host.state()->presence(link->session_id()).all_registered());
  // Refused connections took no session number: the next session is the second.
  auto second = runtime.block_on(dial(host.endpoint(), host.access_code(), host.device_id()));
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->session_id(), 0x80000002u);
}

TEST(DirectSessionE2eTest, StoppingTheRunLeavesAcceptedSessionsRunning) {
  rt::Runtime runtime({.worker_threads = 4});
  std::optional<HostUnderTest> host(std::in_place, runtime);
  const auto at = host->endpoint();
  const auto device_id = host->device_id();
  const auto code = host->access_code();
  auto link = runtime.block_on(dial(at, code, device_id));
  ASSERT_TRUE(link) << link.error().chain();

  host.reset();  // aborts the run: listener, responder and watcher stop

  auto echoed = runtime.block_on(echo(&*link, "after the run"));
  ASSERT_TRUE(echoed) << echoed.error().chain();
  EXPECT_EQ(*echoed, host_echo(device_id, "after the run"));
  auto refused = runtime.block_on(dial(at, code, device_id));
  EXPECT_FALSE(refused) << "the listener is gone";
}

}  // namespace
}  // namespace ov::e2e
