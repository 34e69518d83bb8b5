#include "host/session/stranger_warnings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <string>
#include <vector>

#include "host/tests/direct_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/log_count.h"

namespace ov::host {
namespace {

using namespace testing;
using testsupport::count_containing;
using testsupport::eventually;

/// What strangers try at a host's port, each on a connection of its own: a connection closed
/// before a byte, a first frame that is no handshake, bytes that are no frame, a v1 hello with
/// a wrong code and a v2 proof of a wrong code.
enum class Try { Close, Heartbeat, Garbage, WrongV1, WrongV2 };

/// A frame header with the wrong magic.
Bytes not_a_frame() { return Bytes{'X', 'X', 1, 33, 0, 0, 0, 0}; }

asio::awaitable<void> stranger(std::uint16_t port, Try what) {
  auto peer = co_await Peer::connect(port);
  const Bytes32 wrong = crypto::key_from_text("Wrong234Code");
  switch (what) {
    case Try::Close: peer->shutdown_send(); break;
    case Try::Heartbeat: {
      Frame beat{FrameType::Heartbeat, Bytes(4)};
      co_await peer->send(std::move(beat));
      break;
    }
    case Try::Garbage: {
      Bytes garbage = not_a_frame();
      co_await peer->send_raw(std::move(garbage));
      break;
    }
    case Try::WrongV1: (void)co_await hello_v1(peer.get(), wrong); break;
    case Try::WrongV2: (void)co_await hello_v2(peer.get(), wrong); break;
  }
  EXPECT_TRUE(co_await peer->expect_closed());
}

/// The counts in the summary lines of `kind` ("{kind}：各来源另有 N 条…").
std::size_t summarised(const log::testing::Capture& log, const std::string& kind) {
  std::size_t total = 0;
  const std::regex count(kind + "：各来源另有 ([0-9]+) 条");
  for (const auto& text : log.texts()) {
    std::smatch found;
    if (std::regex_search(text, found, count)) total += std::stoul(found[1]);
  }
  return total;
}

TEST(StrangerWarningsTest, AFloodOfStrangersIsAFewLinesOfEachKindAProvenPeerIsLoggedInFull) {
  DirectHost host(
      HostOptions{.stranger_lines = {.per_period = 3, .period = std::chrono::hours(1)}});
  constexpr int kEach = 12;
  for (Try what : {Try::Close, Try::Heartbeat, Try::Garbage, Try::WrongV1, Try::WrongV2}) {
    for (int i = 0; i < kEach; ++i) host.run(stranger(host.port(), what));
  }
  // Every stranger's connection ended with a warning of its own before: five kinds of try,
  // sixty lines of "直连会话结束" alone.
  EXPECT_EQ(count_containing(host.log(), "直连会话结束："), 3u);
  EXPECT_EQ(count_containing(host.log(), "直连 v1 握手拒绝"), 3u);
  EXPECT_EQ(count_containing(host.log(), "直连 v2 拒绝"), 3u);

  // A controller that proved the code is no stranger: its link's end is logged all the same.
  host.run([&]() -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host.port());
    V2Result proven = co_await hello_v2(peer.get(), access_key());
    EXPECT_TRUE(proven.key);
    EXPECT_TRUE(co_await peer->expect(FrameType::Bridge));  // its session token
    Bytes garbage = not_a_frame();
    co_await peer->send_raw(std::move(garbage));
    EXPECT_TRUE(co_await peer->expect_closed());
  }());
  EXPECT_TRUE(host.log().wait_for("直连会话结束：直连读帧失败", kPatience));
  EXPECT_EQ(count_containing(host.log(), "直连会话结束："), 4u);
}

TEST(StrangerWarningsTest, WhatWasHeldBackComesOutOnceItsPeriodHasEnded) {
  DirectHost host(HostOptions{.stranger_lines = {.per_period = 1, .period = 300ms}});
  constexpr int kTries = 6;
  for (int i = 0; i < kTries; ++i) host.run(stranger(host.port(), Try::Garbage));
  // Nobody comes after the flood: the summaries come out by themselves, and with the lines
  // written they account for every try.
  const auto accounted = [&] {
    return count_containing(host.log(), "直连会话结束：协议错误") +
           summarised(host.log(), "直连会话结束：\\{\\}");
  };
  EXPECT_TRUE(eventually([&] { return accounted() == std::size_t{kTries}; }, kPatience))
      << accounted();
  EXPECT_TRUE(host.log().contains("直连会话结束：{}：各来源另有"));
}

}  // namespace
}  // namespace ov::host
