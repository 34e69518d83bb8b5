// Both sides of discovery against each other and against hand-made peers, on
// 127.0.0.1 only: every request here goes to an explicit loopback target.
#include "discovery/discover.h"
#include "discovery/serve.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crypto/credential.h"
#include "log/testing.h"
#include "protocol/frame.h"
#include "protocol/handshake_payloads.h"
#include "tests/support/ports.h"

namespace ov::discovery {
namespace {

using testsupport::free_udp_port;
using testsupport::udp_port_bound;

using asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr const char* kCode = "K7QX-93MZ";
// Each discover call runs this long, because a round ends only at its deadline; it leaves room for
// a loopback answer.
constexpr std::uint64_t kWaitMs = 400;

// Encoded the way answer_requests encodes its answer, so tests can compare raw bytes with what a
// host sends.
Bytes reply_frame(const protocol::DiscoverReply& reply) {
  return protocol::Frame{protocol::FrameType::DiscoverReply, reply.encode()}.encode();
}

/// A frame header claiming `declared` payload bytes, followed by `payload`.
Bytes raw_frame(protocol::FrameType type, std::uint32_t declared, const Bytes& payload) {
  // Writing the header by hand lets the declared length disagree with the payload, which the
  // regular encoder never produces.
  Bytes out(protocol::kFrameHeaderLen);
  protocol::write_header(std::span<std::uint8_t, 8>(out.data(), 8), type, declared);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class DiscoveryExchangeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Cancels the host if one was started, then runs the context until every spawned task has
    // finished, so no handler outlives the members it captures.
    stop_server_.emit(asio::cancellation_type::terminal);
    io_.run();
  }

  /// Starts serve_discovery on a free port and returns once it is bound.
  void start_host(protocol::DiscoverReply reply, const char* accepted_code = kCode) {
    port_ = free_udp_port();
    const Bytes32 accepted = crypto::key_from_text(accepted_code);
    // Records every key the host checks, accepted or not, so tests can count the requests that
    // reached the credential check.
    CredentialCheck check = [this, accepted](const Bytes32& key) {
      seen_keys_.push_back(key);
      return key == accepted;
    };
    asio::co_spawn(io_, serve_discovery(port_, std::move(reply), std::move(check)),
                   asio::bind_cancellation_slot(
                       stop_server_.slot(),
                       [this](std::exception_ptr, std::error_code ec) { server_ended_ = ec; }));
    while (!server_ended_ && !udp_port_bound(port_)) io_.run_one();
    ASSERT_FALSE(server_ended_) << server_ended_->message();
  }

  /// Runs the io_context until `done` holds; fails instead of hanging.
  template <class Pred>
  void run_until(Pred done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // run_one_for returns after at most 100 ms even when nothing is ready, so the limit is still
    // checked. A failed ASSERT only leaves this helper, so callers check their condition again.
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "event did not happen";
      io_.run_one_for(100ms);
    }
  }

  [[nodiscard]] DiscoveryResult discover(std::vector<Ipv4Endpoint> targets, const char* code,
                                         std::uint64_t wait_ms = kWaitMs) {
    std::optional<DiscoveryResult> out;
    asio::co_spawn(io_, discover_devices(std::move(targets), code, wait_ms),
                   [&](std::exception_ptr, DiscoveryResult r) { out = std::move(r); });
    run_until([&] { return out.has_value(); });
    // If run_until gave up, an error result is returned, so the caller's has_value check fails
    // instead of dereferencing an empty optional.
    return out ? std::move(*out) : DiscoveryResult(std::unexpected(Error("no result")));
  }

  Ipv4Endpoint host() const { return {kLoopback, port_}; }

  std::size_t lines_containing(std::string_view fragment) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        log_.texts(), [&](const std::string& t) { return t.find(fragment) != t.npos; }));
  }

  // Declared first, so it is destroyed after the io_context and any coroutine frames that context
  // still owns.
  log::testing::Capture log_{"ov_session"};
  asio::io_context io_;
  asio::cancellation_signal stop_server_;
  std::optional<std::error_code> server_ended_;
  std::vector<Bytes32> seen_keys_;
  std::uint16_t port_ = 0;
};

// Device id, name, direct port and caps, in the order the expectations below read them back.
const protocol::DiscoverReply kStudyPc{0x01020304, "书房电脑", 5555, 1};

TEST_F(DiscoveryExchangeTest, RightCredentialFindsExactlyTheHost) {
  start_host(kStudyPc);
  auto found = discover({host()}, kCode);
  ASSERT_TRUE(found.has_value()) << found.error().chain();
  ASSERT_EQ(found->size(), 1u);
  const DiscoveredDevice& d = found->front();
  EXPECT_EQ(d.name, "书房电脑");
  EXPECT_EQ(d.device_id, 0x01020304u);
  EXPECT_EQ(d.direct_port, 5555);
  EXPECT_EQ(d.caps, 1);
  EXPECT_EQ(d.from, host());
  EXPECT_EQ(d.direct_addr(), (Ipv4Endpoint{kLoopback, 5555}));
  // One request gives exactly one credential check, with the key derived from the same code.
  ASSERT_EQ(seen_keys_.size(), 1u);
  EXPECT_EQ(seen_keys_[0], crypto::key_from_text(kCode));

  const std::string at = host().to_string();
  EXPECT_TRUE(
      log_.contains("发现服务监听 0.0.0.0:" + std::to_string(port_) + "/udp（直连端口 5555）"));
  EXPECT_TRUE(log_.contains("发现请求 #0 已发出（40B → " + at + "）"));
  EXPECT_TRUE(log_.contains("发现服务收到 40B from 127.0.0.1:"));
  EXPECT_TRUE(log_.contains("已应答 127.0.0.1:"));
  EXPECT_TRUE(log_.contains("发现收到 30B from " + at));
}

TEST_F(DiscoveryExchangeTest, WrongCredentialLooksLikeNoHost) {
  start_host(kStudyPc);
  // A different code gives a different key. The host checks it and refuses without answering, so
  // the requester ends at its deadline with an empty list.
  auto found = discover({host()}, "WRONG-0000");
  ASSERT_TRUE(found.has_value()) << found.error().chain();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(seen_keys_.size(), 1u);  // it arrived and was refused
  EXPECT_FALSE(server_ended_);
  EXPECT_EQ(lines_containing("的发现请求（token 校验未通过）"), 1u);
  EXPECT_TRUE(log_.contains("丢弃来自 127.0.0.1:"));
  EXPECT_EQ(lines_containing("已应答"), 0u);
}

TEST_F(DiscoveryExchangeTest, HostReachedTwiceIsListedOnce) {
  start_host(kStudyPc);
  // Two targets mean two requests and two answers from one host, and the requester keeps one entry
  // per device id.
  auto found = discover({host(), host()}, kCode);
  ASSERT_TRUE(found.has_value()) << found.error().chain();
  EXPECT_EQ(seen_keys_.size(), 2u);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().device_id, kStudyPc.device_id);
}

TEST_F(DiscoveryExchangeTest, FailedSendToOneTargetDoesNotStopTheRound) {
  start_host(kStudyPc);
  // Port 0 cannot be sent to; the next target still gets its request.
  auto found = discover({{kLoopback, 0}, host()}, kCode);
  ASSERT_TRUE(found.has_value()) << found.error().chain();
  ASSERT_EQ(found->size(), 1u);
  const auto records = log_.records();
  const auto failed = std::ranges::find_if(records, [](const log::testing::Record& r) {
    return r.text.starts_with("发现请求 #0 发送失败");
  });
  ASSERT_NE(failed, records.end());
  EXPECT_EQ(failed->level, spdlog::level::warn);
  // The expected text is built from the same error code, since its wording depends on the
  // platform.
  EXPECT_EQ(failed->text, "发现请求 #0 发送失败（127.0.0.1:0）：" +
                              std::error_code(EINVAL, std::system_category()).message());
  EXPECT_TRUE(log_.contains("发现请求 #1 已发出（40B → " + host().to_string() + "）"));
}

TEST_F(DiscoveryExchangeTest, ZeroWaitSendsButCollectsNothing) {
  start_host(kStudyPc);
  // With a zero wait the round returns before any reply, so the host's answer goes to a socket
  // that is already closed.
  auto found = discover({host()}, kCode, 0);
  ASSERT_TRUE(found.has_value()) << found.error().chain();
  EXPECT_TRUE(found->empty());
  run_until([&] { return !seen_keys_.empty(); });  // the request was sent all the same
  EXPECT_FALSE(server_ended_);  // an answer to a closed port does not end the host
}

TEST_F(DiscoveryExchangeTest, OnlyExactValidRepliesCountAndTheFirstPerDeviceWins) {
  // A hand-made host answers one request with a burst of datagrams, in this order.
  udp::socket fake(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const Ipv4Endpoint fake_at{kLoopback, fake.local_endpoint().port()};
  // trailing is a valid reply payload followed by one extra byte.
  Bytes good_payload = protocol::DiscoverReply{7, "first", 1000, 1}.encode();
  Bytes trailing = good_payload;
  trailing.push_back(0);
  // parse_reply must reject each of the first six: too short, arbitrary bytes, a request instead
  // of a reply, a frame with a trailing byte, a header declaring one byte more, and another frame
  // type. The second valid reply repeats device 7 and is dropped.
  const std::vector<Bytes> burst = {
      Bytes{'h', 'e', 'l', 'l', 'o'},
      Bytes(7, 0x56),
      protocol::discover_request_datagram(crypto::key_from_text(kCode)),
      raw_frame(protocol::FrameType::DiscoverReply, static_cast<std::uint32_t>(trailing.size()),
                trailing),
      raw_frame(protocol::FrameType::DiscoverReply,
                static_cast<std::uint32_t>(good_payload.size() + 1), good_payload),
      raw_frame(protocol::FrameType::DirectHelloAck, 6, Bytes{1, 0, 0, 0, 0, 0}),
      reply_frame({7, "first", 1000, 1}),
      reply_frame({7, "second", 2000, 1}),
      reply_frame({8, "other", 0, 3}),
  };
  std::array<std::uint8_t, 64> request{};
  udp::endpoint asker;
  std::size_t request_len = 0;
  // Answers the first request by sending the whole burst back to its source in order; the expected
  // list relies on loopback keeping that order.
  fake.async_receive_from(asio::buffer(request), asker, [&](std::error_code ec, std::size_t n) {
    ASSERT_FALSE(ec) << ec.message();
    request_len = n;
    for (const Bytes& d : burst) fake.send_to(asio::buffer(d), asker);
  });

  auto found = discover({fake_at}, kCode);
  ASSERT_TRUE(found.has_value()) << found.error().chain();
  EXPECT_EQ(request_len, 40u);
  EXPECT_EQ(lines_containing("发现收到 "), burst.size());  // every datagram, valid or not
  const std::vector<DiscoveredDevice> expected = {{"first", fake_at, 7, 1000, 1},
                                                  {"other", fake_at, 8, 0, 3}};
  EXPECT_EQ(*found, expected);
}

TEST_F(DiscoveryExchangeTest, HostAnswersOnlyExactRequestsWithAcceptedKeys) {
  start_host(kStudyPc);
  const Bytes32 key = crypto::key_from_text(kCode);
  const Bytes good = protocol::discover_request_datagram(key);
  // The key plus one zero byte, 33 bytes in all, used to build requests one byte too long.
  Bytes longer(key.begin(), key.end());
  longer.push_back(0);
  Bytes oversized = good;
  oversized.resize(3000, 0);
  Bytes bad_magic = good;
  bad_magic[0] ^= 0xFF;
  // Only a datagram that is exactly one 40-byte DiscoverReq frame counts, so even the
  // self-consistent 41-byte request must get no answer.
  const std::vector<Bytes> ignored = {
      Bytes{'h', 'i'},
      Bytes(good.begin(), good.end() - 1),                      // 39 bytes
      raw_frame(protocol::FrameType::DiscoverReq, 33, longer),  // 41 bytes, consistent
      raw_frame(protocol::FrameType::DiscoverReq, 32, longer),  // length mismatch
      raw_frame(protocol::FrameType::DiscoverReply, 32, Bytes(key.begin(), key.end())),
      reply_frame(kStudyPc),
      bad_magic,
      oversized,  // cut to the 2048-byte buffer, so no longer one frame
  };
  // All are sent from one socket before the context runs, so the host meets them in this order,
  // with the good request last.
  udp::socket asker(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const udp::endpoint to(asio::ip::address_v4::loopback(), port_);
  for (const Bytes& d : ignored) asker.send_to(asio::buffer(d), to);
  asker.send_to(asio::buffer(good), to);

  // Datagrams are handled in order, so an answer to any ignored one would come first.
  std::array<std::uint8_t, 2048> answer{};
  std::optional<std::size_t> got;
  asker.async_receive(asio::buffer(answer), [&](std::error_code ec, std::size_t n) {
    ASSERT_FALSE(ec) << ec.message();
    got = n;
  });
  run_until([&] { return got.has_value(); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(*got)),
            reply_frame(kStudyPc));
  // A single key seen shows that no ignored datagram reached the credential check.
  EXPECT_EQ(seen_keys_.size(), 1u);
  EXPECT_FALSE(server_ended_);
}

TEST_F(DiscoveryExchangeTest, HostReportsBindFailure) {
  udp::socket holder(io_, udp::endpoint(udp::v4(), 0));
  const std::uint16_t taken = holder.local_endpoint().port();
  std::optional<std::error_code> ended;
  // Spawned directly rather than through start_host, which would stop the test at the bind
  // failure.
  asio::co_spawn(io_, serve_discovery(taken, kStudyPc, [](const Bytes32&) { return true; }),
                 [&](std::exception_ptr, std::error_code ec) { ended = ec; });
  run_until([&] { return ended.has_value(); });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, asio::error::address_in_use) << ended->message();
}

TEST_F(DiscoveryExchangeTest, HostStopsWhenItsTaskIsCancelled) {
  start_host(kStudyPc);
  // This ends the service whether the cancellation reaches a pending receive or a retry pause.
  stop_server_.emit(asio::cancellation_type::terminal);
  run_until([&] { return server_ended_.has_value(); });
  ASSERT_TRUE(server_ended_.has_value());
  EXPECT_EQ(*server_ended_, asio::error::operation_aborted);
  EXPECT_FALSE(udp_port_bound(port_));  // the socket is closed with the task
}

TEST_F(DiscoveryExchangeTest, EndlessWaitRunsUntilCancelled) {
  start_host(kStudyPc);
  asio::cancellation_signal stop_round;
  std::optional<DiscoveryResult> out;
  // The largest wait must not wrap into a deadline in the past.
  asio::co_spawn(
      io_, discover_devices({host()}, kCode, std::numeric_limits<std::uint64_t>::max()),
      asio::bind_cancellation_slot(
          stop_round.slot(), [&](std::exception_ptr, DiscoveryResult r) { out = std::move(r); }));
  // Once the host has seen the request, the round is running and its answer is on the way.
  run_until([&] { return !seen_keys_.empty(); });
  io_.poll();  // let the answer arrive
  // With the deadline at the clock's maximum, the round is still waiting after the answer.
  EXPECT_FALSE(out.has_value());
  stop_round.emit(asio::cancellation_type::terminal);
  run_until([&] { return out.has_value(); });
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  // guarded_round turns the exception thrown by cancellation into an error whose display text is
  // the operation_aborted message.
  EXPECT_EQ(out->error().display(), std::error_code(asio::error::operation_aborted).message());
}

}  // namespace
}  // namespace ov::discovery
