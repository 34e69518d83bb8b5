// The gateway with a real database file: sign-in, the rights filter of the device list, the
// level needed to connect, a disabled user's token, and the controller bridge that must be
// the requester's.

#include <gtest/gtest.h>

#include <algorithm>

#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace testing;
using protocol::Frame;
using protocol::FrameType;
using testsupport::RawPeer;

constexpr std::uint32_t kLabDevice = 41;
constexpr std::uint32_t kOfficeDevice = 42;

GatewayOptions with_store(std::shared_ptr<const Store> store) {
  GatewayOptions options;
  options.store = std::move(store);
  // Sign-ins take a while (Argon2id): the hosts here do not heartbeat, and the controller
  // connection opened first may stay silent meanwhile.
  options.timing.silence_limit = std::chrono::hours(1);
  options.timing.unauthenticated_wait = std::chrono::seconds(30);
  return options;
}

std::optional<std::vector<protocol::DeviceListEntry>> list_of(RawPeer& peer, const Bytes32& token) {
  if (!peer.send(list_frame(token))) return std::nullopt;
  auto frame = next_frame_of(peer, FrameType::DeviceList);
  if (!frame) return std::nullopt;
  auto list = protocol::DeviceList::decode(frame->payload);
  if (!list) return std::nullopt;
  return list->entries;
}

/// The status of the ConnectAck that answers `token`'s request for `device`, or -1.
int connect_status(RawPeer& controller, std::uint32_t device, const Bytes32& token) {
  if (!controller.send(connect_req_frame(device, token))) return -1;
  auto ack = next_frame_of(controller, FrameType::ConnectAck);
  if (!ack) return -1;
  auto decoded = protocol::ConnectAck::decode(ack->payload);
  return decoded ? decoded->status : -1;
}

/// A store with two groups: "lab" (device 41) and the default one (device 42); "viewer"
/// watches the lab, "driver" fully controls it, "nobody" holds no right, "walker" fully
/// controls both. Each user's password is its name reversed.
class SignedInTest : public ::testing::Test {
 protected:
  SignedInTest() {
    const auto lab = store_->ensure_group("lab");
    EXPECT_TRUE(lab);
    lab_ = lab.value_or(0);
    for (const char* name : {"viewer", "driver", "nobody", "walker"}) {
      std::string password(name);
      std::ranges::reverse(password);
      auto id = store_->add_user(name, password, "operator");
      EXPECT_TRUE(id) << name;
      ids_[name] = id.value_or(0);
    }
    EXPECT_TRUE(store_->grant(ids_["viewer"], lab_, 1));
    EXPECT_TRUE(store_->grant(ids_["driver"], lab_, 2));
    EXPECT_TRUE(store_->grant(ids_["walker"], lab_, 2));
    EXPECT_TRUE(store_->grant(ids_["walker"], 1, 2));
    // Both devices were recorded at their registration; the lab one moves.
    EXPECT_TRUE(store_->set_device_group(kLabDevice, lab_));
  }

  Bytes32 token_of(const std::string& name) {
    std::string password = name;
    std::ranges::reverse(password);
    auto peer = gateway_.connect();
    auto ack = sign_in(*peer, name, password);
    EXPECT_TRUE(ack && ack->status == 0 && ack->token) << name;
    return ack && ack->token ? *ack->token : Bytes32{};
  }

  log::testing::Capture log_{"ov_gateway"};
  testsupport::ScratchDir dir_;
  std::shared_ptr<const Store> store_ =
      open_shared_store((dir_.path() / "gw" / "gateway.db").string());
  GatewayUnderTest gateway_{with_store(store_)};
  std::unique_ptr<RawPeer> lab_host_ = register_host(gateway_, kLabDevice, host_key(), "lab-pc");
  std::unique_ptr<RawPeer> office_ = register_host(gateway_, kOfficeDevice, host_key(), "desk");
  std::unique_ptr<RawPeer> controller_ = gateway_.connect();
  std::int64_t lab_ = 0;
  std::map<std::string, std::int64_t> ids_;
};

TEST_F(SignedInTest, SignInAnswersATokenOnlyForTheRightPasswordOfAnEnabledUser) {
  std::size_t size = 0;
  auto ok = sign_in(*controller_, "driver", "revird", &size);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 0);
  EXPECT_EQ(ok->user_id, static_cast<std::uint32_t>(ids_["driver"]));
  EXPECT_TRUE(ok->token);
  EXPECT_EQ(size, 38u);
  ASSERT_TRUE(log_.wait_for("用户 driver(" + std::to_string(ids_["driver"]) + ") 登录成功", kWait));

  ASSERT_TRUE(store_->set_user_disabled(ids_["nobody"], true));
  struct Refused {
    const char* user;
    const char* password;
  };
  for (const auto& [user, password] :
       {Refused{"driver", "driver"}, Refused{"ghost", "tsohg"}, Refused{"nobody", "ydobon"}}) {
    auto ack = sign_in(*controller_, user, password, &size);
    ASSERT_TRUE(ack) << user;
    EXPECT_EQ(*ack, (protocol::LoginAck{1, 0, std::nullopt})) << user;
    EXPECT_EQ(size, 6u) << user;
    EXPECT_TRUE(
        log_.wait_for(std::string("用户 ") + user + " 登录失败（口令错误或账号禁用，", kWait));
  }
  auto audit = store_->recent_audit(20);
  ASSERT_TRUE(audit);
  std::size_t fails = 0;
  for (const auto& row : *audit) fails += row.action == "login_fail";
  EXPECT_EQ(fails, 3u);
}

TEST_F(SignedInTest, TheListHoldsTheGroupsTheUserHasAnyRightIn) {
  struct Case {
    const char* user;
    std::vector<std::uint32_t> devices;
  };
  for (const Case& c : {Case{"viewer", {kLabDevice}}, Case{"driver", {kLabDevice}},
                        Case{"nobody", {}}, Case{"walker", {kLabDevice, kOfficeDevice}}}) {
    auto entries = list_of(*controller_, token_of(c.user));
    ASSERT_TRUE(entries) << c.user;
    std::vector<std::uint32_t> ids;
    for (const auto& entry : *entries) {
      ids.push_back(entry.device_id);
      EXPECT_EQ(entry.group, entry.device_id == kLabDevice ? "lab" : "default");
      EXPECT_TRUE(entry.online);
    }
    std::ranges::sort(ids);
    EXPECT_EQ(ids, c.devices) << c.user;
  }
  // The pass-phrase key is the administrator: every device.
  auto all = list_of(*controller_, admin_token());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(SignedInTest, WatchingIsNotEnoughToConnect) {
  EXPECT_EQ(connect_status(*controller_, kLabDevice, token_of("viewer")), 1);
  EXPECT_TRUE(log_.wait_for("用户 viewer 对设备 41 无完全控制权限，拒绝", kWait));
  EXPECT_EQ(connect_status(*controller_, kOfficeDevice, token_of("driver")), 1);
  EXPECT_FALSE(next_frame_of(*lab_host_, FrameType::ConnectRelay, std::chrono::milliseconds(200)));

  // Full control: the request goes on to the host.
  ASSERT_TRUE(controller_->send(connect_req_frame(kLabDevice, token_of("driver"))));
  EXPECT_TRUE(next_frame_of(*lab_host_, FrameType::ConnectRelay));
  auto audit = store_->recent_audit(50);
  ASSERT_TRUE(audit);
  std::size_t denials = 0;
  for (const auto& row : *audit) denials += row.action == "conn_deny";
  EXPECT_EQ(denials, 2u);
}

TEST_F(SignedInTest, ADisabledUsersTokenStopsWorkingAtOnce) {
  const Bytes32 token = token_of("walker");
  auto before = list_of(*controller_, token);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 2u);

  ASSERT_TRUE(store_->set_user_disabled(ids_["walker"], true));
  auto after = list_of(*controller_, token);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  EXPECT_TRUE(log_.wait_for("ListDevices 认证失败", kWait));
  EXPECT_EQ(connect_status(*controller_, kLabDevice, token), 1);
  auto bridge = gateway_.connect();
  ASSERT_TRUE(bridge->send(attach_frame(1, protocol::kBridgeRoleController, token)));
  auto ack = bridge->read_frame(kWait);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->payload, Bytes{1});
}

TEST_F(SignedInTest, AControllerBridgeMustBeTheRequesters) {
  const Bytes32 driver = token_of("driver");
  const Bytes32 walker = token_of("walker");
  const std::uint32_t session = open_session(*controller_, *lab_host_, kLabDevice, driver);

  // Another user with full rights of their own still cannot take this session's bridge,
  // nor can the built-in administrator.
  for (const Bytes32& other : {walker, admin_token()}) {
    auto intruder = gateway_.connect();
    ASSERT_TRUE(intruder->send(attach_frame(session, protocol::kBridgeRoleController, other)));
    auto refused = intruder->read_frame(kWait);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload, Bytes{1});
  }
  EXPECT_TRUE(log_.wait_for("桥接附着 token 不匹配（role=1）", kWait));

  auto own = gateway_.connect();
  auto host = gateway_.connect();
  ASSERT_TRUE(own->send(attach_frame(session, protocol::kBridgeRoleController, driver)));
  ASSERT_TRUE(host->send(attach_frame(session, protocol::kBridgeRoleHost, host_key())));
  auto paired = own->read_frame(kWait);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->payload, Bytes{0});
}

TEST_F(SignedInTest, AConnectionIsChargedForEveryUserItActsFor) {
  // A gateway of its own where each user may hold one signed-in connection.
  GatewayOptions one_each = with_store(store_);
  one_each.limits.controls_per_user = 1;
  GatewayUnderTest gateway(one_each);
  auto office = register_host(gateway, kOfficeDevice, host_key(), "desk");
  const Bytes32 driver = token_of("driver");
  const Bytes32 walker = token_of("walker");
  const auto held = [&gateway, this](const char* user) {
    return gateway.state().controls_by_user->held(std::to_string(ids_[user]));
  };
  auto first = gateway.connect();
  ASSERT_TRUE(list_of(*first, driver));
  // One connection acting for two users holds a place of each.
  auto second = gateway.connect();
  ASSERT_TRUE(list_of(*second, walker));
  ASSERT_TRUE(list_of(*second, walker));
  EXPECT_EQ(held("walker"), 1u);
  // A user at its bound is not served through another user's connection: no list, no
  // request reaching a host, and the connection ends.
  ASSERT_TRUE(second->send(list_frame(driver)));
  EXPECT_FALSE(next_frame_of(*second, FrameType::DeviceList, kWait));
  EXPECT_TRUE(second->wait_closed(kWait));
  // Its places come back once the gateway has seen its end, not when its peer sees it.
  ASSERT_TRUE(testsupport::eventually([&] { return held("walker") == 0; }));
  auto third = gateway.connect();
  ASSERT_TRUE(list_of(*third, walker));
  ASSERT_TRUE(third->send(connect_req_frame(kOfficeDevice, driver)));
  EXPECT_FALSE(next_frame_of(*office, FrameType::ConnectRelay, std::chrono::milliseconds(500)));
  EXPECT_TRUE(third->wait_closed(kWait));
  // Their places came back with their ends.
  EXPECT_TRUE(testsupport::eventually([&] { return held("walker") == 0; }));
  EXPECT_EQ(held("driver"), 1u);
}

}  // namespace
}  // namespace ov::gateway
