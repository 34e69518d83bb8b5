#pragma once
// Tests of a gateway over a real database file: the store in a fresh temp folder, a plain
// SQLite connection of the test's own to look at what the gateway wrote, and its log lines.

#include <sys/socket.h>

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
#include "tests/support/eventually.h"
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

/// Closes `peer` with a reset instead of an orderly end.
inline void reset_connection(testsupport::RawPeer& peer) {
  const linger abort_on_close{1, 0};
  ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close),
            0);
  peer.close();
}

/// Attaches the controller side of `session`, then resets it before the host side comes, so
/// that the gateway cannot acknowledge the pair. True when the host side is then closed
/// without an answer.
inline bool abort_pairing(GatewayUnderTest& gateway, std::uint32_t session) {
  auto ctrl = gateway.connect();
  if (!ctrl->send(attach_frame(session, 1, admin_token()))) return false;
  if (!testsupport::eventually([&] { return gateway.state().pending.has_side(session, 1); })) {
    return false;
  }
  reset_connection(*ctrl);
  auto host_side = gateway.connect();
  return host_side->send(attach_frame(session, 2, host_key())) && host_side->wait_closed(kWait);
}

class StoredGatewayTest : public ::testing::Test {
 protected:
  /// A gateway over the test's store whose hosts do not fall silent and whose strangers are
  /// not hurried within a test's life.
  GatewayOptions options() const {
    GatewayOptions options;
    options.store = store_;
    options.timing.silence_limit = std::chrono::hours(1);
    options.timing.unauthenticated_wait = std::chrono::seconds(30);
    return options;
  }

  log::testing::Capture log_{"ov_gateway"};
  testsupport::ScratchDir dir_;
  std::string db_ = (dir_.path() / "gateway.db").string();
  std::shared_ptr<const Store> store_ = open_shared_store(db_);
  RawDb raw_{db_};
};

}  // namespace ov::gateway::testing
