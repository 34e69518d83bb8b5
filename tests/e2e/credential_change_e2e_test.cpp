// A new long-lived access code written to host.json while sessions are open: every open
// session is told SessionRevoked promptly, and neither the old code nor the old session
// tokens work any longer, on v1 and v2 alike.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "crypto/credential.h"
#include "crypto/x25519.h"
#include "host/state/credentials.h"
#include "protocol/handshake_payloads.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/host_under_test.h"
#include "tests/support/raw_peer.h"

namespace ov::e2e {
namespace {

using testsupport::HostUnderTest;
using testsupport::RawPeer;

/// The status byte of the host's answer to a v1 hello presenting `credential`; nullopt when
/// no DirectHelloAck came.
std::optional<std::uint8_t> v1_status(const HostUnderTest& host, const std::string& credential) {
  RawPeer peer(host.listen_port());
  const crypto::KeyPair pair = crypto::generate_keypair();
  const protocol::DirectHello hello{host.device_id(), crypto::key_from_text(credential),
                                    pair.public_key};
  if (!peer.send(protocol::make_frame(hello))) return std::nullopt;
  auto ack = peer.read_frame(kWait);
  if (!ack || ack->frame_type != protocol::FrameType::DirectHelloAck || ack->payload.empty()) {
    return std::nullopt;
  }
  return ack->payload[0];
}

TEST(CredentialChangeE2eTest, NewAccessCodeRevokesOpenSessionsAndRefusesOldCredentials) {
  rt::Runtime runtime({.worker_threads = 4});
  HostUnderTest host(runtime);
  const std::string old_code = host.access_code();

  auto by_code = runtime.block_on(dial(host.endpoint(), old_code, host.device_id()));
  ASSERT_TRUE(by_code) << by_code.error().chain();
  ASSERT_TRUE(runtime.block_on(echo(&*by_code, "a")));
  const std::string old_token = token_text(*by_code);
  ASSERT_FALSE(old_token.empty());
  auto by_token = runtime.block_on(dial(host.endpoint(), old_token, host.device_id()));
  ASSERT_TRUE(by_token) << by_token.error().chain();
  ASSERT_TRUE(runtime.block_on(echo(&*by_token, "b")));

  const std::string new_code = "Nw2345678abc";
  const auto before = host.load_identity();
  host.save_identity(before.with_access_code(new_code));

  // The run's watcher looks every 50 ms here; how soon the revocation comes after that is
  // the machine's speed, not a check.
  for (controller::SessionLink* link : {&*by_code, &*by_token}) {
    auto got = runtime.block_on(next_message(&*link, kWait));
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_TRUE(got->has_value()) << "no SessionRevoked";
    const auto* revoked = std::get_if<session::SessionMessage::SessionRevoked>(&(*got)->value);
    ASSERT_NE(revoked, nullptr);
    EXPECT_EQ(revoked->reason, host::kRevokeReason);
  }
  EXPECT_EQ(host.state()->cred_epoch(), before.cred_epoch + 1);
  EXPECT_EQ(host.state()->session_token_count(), 0u);

  for (const std::string& old : {old_code, old_token}) {
    auto refused = runtime.block_on(dial(host.endpoint(), old, host.device_id()));
    EXPECT_FALSE(refused) << "v2 took an old credential";
    if (refused) continue;
    EXPECT_TRUE(refused.error().display().starts_with("握手 v2 认证失败"))
        << refused.error().chain();
    EXPECT_EQ(v1_status(host, old), std::optional<std::uint8_t>(1)) << "v1 took an old credential";
  }

  auto renewed = runtime.block_on(dial(host.endpoint(), new_code, host.device_id()));
  ASSERT_TRUE(renewed) << renewed.error().chain();
  EXPECT_EQ(v1_status(host, new_code), std::optional<std::uint8_t>(0));
}

}  // namespace
}  // namespace ov::e2e
