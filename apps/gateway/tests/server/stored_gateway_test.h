#pragma once
// Tests of a gateway over a real database file: the store in a fresh temp folder, a plain
// SQLite connection of the test's own to look at what the gateway wrote, and its log lines.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway::testing {

/// Sends a wrong password of `user` on each of `guessers` at once ("guess-1", "guess-2", …),
/// as guessers on many networks would, then expects each refused with LoginAck status 1.
inline void guess_at_once(const std::vector<std::unique_ptr<testsupport::RawPeer>>& guessers,
                          const std::string& user) {
  int guess = 0;
  for (const auto& guesser : guessers) {
    ASSERT_TRUE(guesser->send(
        protocol::make_frame(protocol::LoginReq{user, fmt::format("guess-{}", ++guess)})));
  }
  for (const auto& guesser : guessers) {
    auto answer = next_frame_of(*guesser, protocol::FrameType::LoginAck, kSlowWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(protocol::LoginAck::decode(answer->payload)->status, 1);
  }
}

/// Adds each of `names` to `store` as an operator with the password "<name>-pass", in full
/// control of the default group (user ids 1, 2, … in a fresh store).
inline void add_full_control_users(const Store& store, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto id = store.add_user(name, std::string(name) + "-pass", "operator");
    ASSERT_TRUE(id) << name;
    ASSERT_TRUE(store.grant(*id, 1, 2));
  }
}

/// The bearer token `name` gets by signing in with "<name>-pass" on a new connection.
inline Bytes32 token_of(const GatewayUnderTest& gateway, const std::string& name) {
  auto peer = gateway.connect();
  auto ack = sign_in(*peer, name, name + "-pass");
  EXPECT_TRUE(ack && ack->status == 0 && ack->token) << name;
  return ack && ack->token ? *ack->token : Bytes32{};
}

class StoredGatewayTest : public ::testing::Test {
 protected:
  log::testing::Capture log_{"ov_gateway"};
  testsupport::ScratchDir dir_;
  std::string db_ = (dir_.path() / "gateway.db").string();
  std::shared_ptr<const Store> store_ = open_shared_store(db_);
  RawDb raw_{db_};
};

}  // namespace ov::gateway::testing
