/*
 * Tests the host's direct TCP connection path: session id numbering, the handshake deadline,
 * refusal of a malformed or non-handshake first frame, require_v2, and the limit on memory before
 * a handshake. Each test drives a DirectHost with Peer coroutines passed to host.run, then checks
 * the host's log, whose lines name the reason a session ended and the peer's address.
 */
#include "host/direct/direct_connection.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host/tests/direct_peer.h"
#include "tests/support/eventually.h"

namespace ov::host {
namespace {

using namespace testing;

// Payload of the DirectHelloAck that a require_v2 host sends before closing on any first frame
// other than a v2 hello.
const Bytes kRefusal = {1, 0, 0, 0, 0, 0};

TEST(DirectConnectionTest, SessionIdsHaveTheTopBitAndCountFromOne) {
  // Each draw returns the counter with the top bit set and then advances it: starting at 1 gives
  // 0x80000001 and 0x80000002, leaving 3.
  DirectSessionCounter counter{1};
  EXPECT_EQ(draw_direct_session_id(counter), 0x80000001u);
  EXPECT_EQ(draw_direct_session_id(counter), 0x80000002u);
  EXPECT_EQ(counter.load(), 3u);
}

TEST(DirectConnectionTest, SilentPeerIsDroppedAfterTheLimitWithoutAnswer) {
  // A 200 ms handshake limit; the peer sends nothing and must see the close no sooner than about
  // that long (150 ms allows timer slack), with no frame sent back.
  DirectHost host(HostOptions{.handshake = 200ms});
  std::string peer_address;
  std::chrono::steady_clock::duration waited{};
  host.run([&]() -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host.port());
    peer_address = peer->address();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await peer->expect_closed());
    waited = std::chrono::steady_clock::now() - start;
  }());
  EXPECT_GE(waited, 150ms);
  EXPECT_TRUE(host.log().wait_for("直连会话结束：deadline has elapsed", kPatience));
}

TEST(DirectConnectionTest, FirstFrameThatIsNoHandshakeIsDroppedWithoutAnswer) {
  struct Row {
    const char* name;
    Bytes wire;
    std::string error;  ///< after "直连会话结束："; {} is the peer address
  };
  // Three ways to fail the first frame: wrong magic, a valid frame that is not a handshake, and a
  // stream that ends inside the header; {} in an error is filled with the peer address.
  const std::vector<Row> rows = {
      {"bad magic", Bytes{'X', 'X', 1, 33, 0, 0, 0, 0}, "协议错误: magic 不匹配: 0x5858"},
      {"Register", Frame{FrameType::Register, Bytes(10)}.encode(),
       "直连接入首帧不是握手而是 Register（{}）"},
      {"stream ends inside the frame", Bytes{'V', 'O', 1, 38}, "IO 错误: early eof"},
  };
  DirectHost host;
  for (const Row& row : rows) {
    std::string peer_address;
    host.run([&]() -> asio::awaitable<void> {
      auto peer = co_await Peer::connect(host.port());
      peer_address = peer->address();
      Bytes wire = row.wire;
      co_await peer->send_raw(std::move(wire));
      // Less than an 8-byte header: half-closing the send side makes the host's read hit end of
      // stream instead of waiting for the deadline.
      if (row.wire.size() < 8) peer->shutdown_send();
      EXPECT_TRUE(co_await peer->expect_closed()) << row.name;
    }());
    EXPECT_TRUE(host.log().wait_for(
        "直连会话结束：" + fmt::format(fmt::runtime(row.error), peer_address), kPatience))
        << row.name;
  }
}

// A v1 hello and an unrelated frame each get the short refusal ack and a close; a later v2
// handshake still gets 0x80000001, so the refusals used up no session id.
TEST(DirectConnectionTest, RequireV2RefusesEveryOtherFirstFrameWithTheShortAck) {
  DirectHost host(HostOptions{.require_v2 = true});
  const std::vector<Frame> firsts = {
      Frame{FrameType::DirectHello, Bytes(68)},
      Frame{FrameType::Heartbeat, Bytes(4)},
  };
  for (const Frame& first : firsts) {
    const auto name = protocol::frame_type_name(first.frame_type);
    std::string peer_address;
    host.run([&]() -> asio::awaitable<void> {
      auto peer = co_await Peer::connect(host.port());
      peer_address = peer->address();
      co_await peer->send(first);
      auto ack = co_await peer->expect(FrameType::DirectHelloAck);
      EXPECT_EQ(ack ? ack->payload : Bytes{}, kRefusal) << name;
      EXPECT_TRUE(co_await peer->expect_closed()) << name;
    }());
    EXPECT_TRUE(host.log().wait_for(
        fmt::format("直连会话结束：require_v2：旧版握手被拒绝（{}）", peer_address), kPatience))
        << name;
    EXPECT_TRUE(host.log().contains(
        fmt::format("直连接入拒绝（{}）：require_v2 拒绝 v1 帧 {}", peer_address, name)))
        << name;
  }
  // v2 still works, and the refusals drew no session number.
  host.run([&]() -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host.port());
    V2Result got = co_await hello_v2(peer.get(), access_key());
    EXPECT_TRUE(got.key.has_value());
    EXPECT_EQ(got.ack.session_id, 0x80000001u);
  }());
}

// A refused heartbeat between two v2 handshakes leaves the ids consecutive, 0x80000001 then
// 0x80000002.
TEST(DirectConnectionTest, OnlyStartedHandshakesDrawSessionIds) {
  DirectHost host;
  host.run([&]() -> asio::awaitable<void> {
    auto first = co_await Peer::connect(host.port());
    V2Result one = co_await hello_v2(first.get(), access_key());
    EXPECT_EQ(one.ack.session_id, 0x80000001u);

    auto refused = co_await Peer::connect(host.port());
    Frame heartbeat{FrameType::Heartbeat, Bytes(4)};
    co_await refused->send(std::move(heartbeat));
    EXPECT_TRUE(co_await refused->expect_closed());

    auto second = co_await Peer::connect(host.port());
    V2Result two = co_await hello_v2(second.get(), access_key());
    EXPECT_EQ(two.ack.session_id, 0x80000002u);
    // Both sessions are live at once.
    EXPECT_TRUE(host.state().presence(0x80000001).all_registered());
    EXPECT_TRUE(host.state().presence(0x80000002).all_registered());
  }());
}

TEST(DirectConnectionTest, HeadersAnnouncingMoreThanAHandshakeCostNothingAndEndTheConnection) {
  // 200 peers that send only a header announcing 4 MiB: before a handshake no frame may be
  // larger than the largest handshake frame, so none of them makes the host reserve memory.
  constexpr int kPeers = 200;
  // Each connection's end is told by its line: room for all of them.
  DirectHost host(HostOptions{.stranger_lines = {.per_period = kPeers}});
  // Heap in use before the flood; once all 200 connections have ended, growth must stay below one
  // announced 4 MiB frame, so no peer caused a buffer of that size to be reserved.
  const std::size_t heap_before = ::mallinfo2().uordblks;
  std::vector<std::unique_ptr<Peer>> peers;
  // Magic, version 1, type 32, length 0x400000 (little-endian).
  const Bytes header_only{0x56, 0x4F, 1, 32, 0x00, 0x00, 0x40, 0x00};
  host.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kPeers; ++i) {
      auto peer = co_await Peer::connect(host.port());
      co_await peer->send_raw(header_only);
      peers.push_back(std::move(peer));
    }
  }());
  // Counts end-of-session lines that contain 4194304, the announced length, so only these
  // connections' ends are counted.
  const auto ended = [&] {
    std::size_t n = 0;
    for (const std::string& line : host.log().texts()) {
      if (line.contains("直连会话结束：") && line.contains("4194304")) ++n;
    }
    return n;
  };
  EXPECT_TRUE(testsupport::eventually([&] { return ended() == kPeers; }, 4 * kPatience)) << ended();
  const std::size_t heap_after = ::mallinfo2().uordblks;
  EXPECT_LT(heap_after, heap_before + 4 * 1024 * 1024)
      << (heap_after - heap_before) / 1024 << " KiB more";
}

}  // namespace
}  // namespace ov::host
