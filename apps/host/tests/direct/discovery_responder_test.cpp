/*
 * Tests the host's LAN discovery side: which 32-byte keys a discovery request may carry, the reply
 * built from the configuration, and the UDP responder task run end to end. A HostState with an
 * injected clock lets token expiry be stepped exactly, and the responder tests run the task on a
 * Runtime and query it with discover_devices over loopback.
 */
#include "host/direct/discovery_responder.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "crypto/credential.h"
#include "crypto/hash.h"
#include "discovery/discover.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "tests/support/ports.h"

namespace ov::host {
namespace {

using testsupport::free_udp_port;

using namespace std::chrono_literals;

// State for device 42 whose clock reads *now, so a test moves time by changing that variable.
std::shared_ptr<HostState> state_at(std::uint64_t* now) {
  return HostState::create(42, 5000, make_shared_flag(false), [now] { return *now; });
}

// Accepted are the raw long-term key, the raw temporary key and the bytes of a live session token;
// the digests are refused when sent as keys, and clearing the temporary digest withdraws the
// temporary key.
TEST(DiscoveryCredentialTest, AcceptsExactlyWhatAHandshakeWould) {
  std::uint64_t now = 1'000'000;
  auto state = state_at(&now);
  const Bytes32 long_term = crypto::key_from_text("LONG-TERM");
  const Bytes32 temp = crypto::key_from_text("TEMP-CODE");
  state->set_long_term_key(crypto::sha256(long_term), 1);
  state->set_temp_digest(crypto::sha256(temp));
  const crypto::Secret32 token = state->issue_session_token();
  // Token bytes copied into a Bytes32 so they can be checked like any other key.
  Bytes32 token_key{};
  std::ranges::copy(token.bytes(), token_key.begin());

  struct Row {
    const char* what;
    Bytes32 key;
    bool accepted;
  };
  const Row rows[] = {
      {"long-term key", long_term, true},
      {"temporary key", temp, true},
      {"live session token", token_key, true},
      {"digest of the long-term key (not the key)", crypto::sha256(long_term), false},
      {"digest of the token (not the token)", crypto::sha256(token_key), false},
      {"anything else", crypto::key_from_text("WRONG"), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(check_discovery_credential(*state, row.key), row.accepted) << row.what;
  }

  state->set_temp_digest(std::nullopt);
  EXPECT_FALSE(check_discovery_credential(*state, temp)) << "no temporary code any more";
}

// One tick before the lifetime ends the token still passes; at the full lifetime it is refused,
// and the check itself removes it from the state.
TEST(DiscoveryCredentialTest, ExpiredTokenIsRefusedAndPurged) {
  std::uint64_t now = 1'000'000;
  auto state = state_at(&now);
  const crypto::Secret32 token = state->issue_session_token();
  Bytes32 key{};
  std::ranges::copy(token.bytes(), key.begin());
  now += kSessionTokenLifetime - 1;
  EXPECT_TRUE(check_discovery_credential(*state, key));
  now += 1;
  EXPECT_FALSE(check_discovery_credential(*state, key));
  EXPECT_EQ(state->session_token_count(), 0u) << "the request purged the expired entry";
}

// Device id, name and port are copied unchanged, port 0 included, and caps is 1.
TEST(DiscoveryReplyTest, CarriesTheConfigurationAsGivenAndCapsOne) {
  HostConfig config;
  config.device_id = 77;
  config.name = "客厅";
  config.listen_port = 0;
  EXPECT_EQ(discovery_reply(config), (protocol::DiscoverReply{77, "客厅", 0, 1}));
}

// The long-term digest is set from the same text the discovering side uses; a wrong code gets no
// reply, which discover_devices returns as an empty list rather than an error.
TEST(DiscoveryResponderTest, AnswersAcceptedKeysOnLoopbackAndStopsQuietlyWhenAborted) {
  log::testing::Capture log("ov_host");
  log::testing::Capture served("ov_session", spdlog::level::info);
  rt::Runtime runtime({.worker_threads = 2});
  auto state = HostState::create(9, 5000, make_shared_flag(false));
  state->set_long_term_key(crypto::sha256(crypto::key_from_text("RIGHT-CODE")), 1);
  auto config = std::make_shared<HostConfig>();
  config->device_id = 9;
  config->name = "responder";
  config->listen_port = 0;  // no listener: still answered, with port 0
  config->discovery_port = free_udp_port();
  auto task = runtime.spawn(discovery_responder_task(state, config));
  // Waits for the listening line so no request is sent before the socket is bound.
  ASSERT_TRUE(
      served.wait_for("发现服务监听 0.0.0.0:" + std::to_string(config->discovery_port), 10s));

  const std::vector<discovery::Ipv4Endpoint> to{{0x7F000001, config->discovery_port}};
  auto found = runtime.block_on(discovery::discover_devices(to, "RIGHT-CODE", 300));
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().device_id, 9u);
  EXPECT_EQ(found->front().direct_port, 0);
  EXPECT_EQ(found->front().caps, 1);
  auto wrong = runtime.block_on(discovery::discover_devices(to, "WRONG-CODE", 300));
  ASSERT_TRUE(wrong) << wrong.error().chain();
  EXPECT_TRUE(wrong->empty());

  // Abort, then join: this ending must not be logged as the service exiting.
  task.abort();
  (void)runtime.block_on(task.join());
  EXPECT_FALSE(log.contains("发现应答服务退出")) << "an abort is not a failure";
}

// A socket already bound to the port makes the responder's bind fail; the task still ends with a
// value and logs exactly one exit line carrying the address-in-use message.
TEST(DiscoveryResponderTest, PortInUseEndsItWithTheWarning) {
  log::testing::Capture log("ov_host");
  rt::Runtime runtime({.worker_threads = 2});
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is then handed to the responder.
  asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  auto config = std::make_shared<HostConfig>();
  config->discovery_port = holder.local_endpoint().port();
  auto state = HostState::create(1, 5000, make_shared_flag(false));
  auto ended = runtime.block_on(runtime.spawn(discovery_responder_task(state, config)).join());
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"发现应答服务退出：" +
                                     std::make_error_code(std::errc::address_in_use).message()});
}

}  // namespace
}  // namespace ov::host
