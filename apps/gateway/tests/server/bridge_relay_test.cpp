#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/server/bridge/bridge_pump.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"

namespace ov::gateway {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

/// `size` bytes that tell their offset apart, so that a lost, repeated or reordered run of
/// them shows.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251 + seed) & 0xFF);
  }
  return bytes;
}

/// Everything `socket` sends until its end of stream.
std::vector<std::uint8_t> read_to_end(tcp::socket& socket) {
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[16384];
  for (;;) {
    std::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    out.insert(out.end(), chunk, chunk + n);
    if (ec) return out;
  }
}

/// A road a relay is asked to take; `no_place` leaves the listener's counts no place for a
/// pipe (the relay copies then).
struct RoadCase {
  const char* name;
  RelayRoad road;
  bool no_place;
};

/// Two peers on loopback with a relay between them, by the road the test names: `ctrl` and
/// `host` are the peers' blocking ends, the relay runs on a runtime of its own.
class BridgeRelayTest : public ::testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto at = acceptor.local_endpoint();
    ctrl_.connect(at);
    tcp::socket relay_a = acceptor.accept();
    host_.connect(at);
    tcp::socket relay_b = acceptor.accept();
    // The relay's sockets move to the runtime's io_context by their descriptors.
    tcp::socket a(runtime_.executor(), tcp::v4(), relay_a.release());
    tcp::socket b(runtime_.executor(), tcp::v4(), relay_b.release());
    if (GetParam().no_place) {
      for (int i = 0; i < 6; ++i) {
        auto place = counts_->admit();
        ASSERT_TRUE(place.has_value());
        place->prove();
        places_.push_back(std::move(*place));
      }
    }
    relay_a_.emplace(std::move(a));
    relay_b_.emplace(std::move(b));
  }

  /// Starts the relay between the two peers, ending a stall after `stall_limit`.
  void start(std::chrono::steady_clock::duration stall_limit = GatewayTiming{}.bridge_stall) {
    relay_ = runtime_.spawn(relay_bytes(std::move(*relay_a_), std::move(*relay_b_), GetParam().road,
                                        counts_, stall_limit));
  }

  /// Whether the relay ends within `limit`.
  bool ends_within(std::chrono::steady_clock::duration limit) {
    return testsupport::eventually([&] { return relay_.is_finished(); }, limit);
  }

  RelayOutcome outcome() {
    auto joined = runtime_.block_on(relay_.join());
    EXPECT_TRUE(joined.has_value());
    return joined ? *joined : RelayOutcome{};
  }

  asio::io_context io_;
  tcp::socket ctrl_{io_};
  tcp::socket host_{io_};
  rt::Runtime runtime_{{.worker_threads = 2}};
  /// Connections open, not counting a running relay's pipes.
  std::size_t connections() const { return places_.size(); }

  std::shared_ptr<admission::Ledger> counts_ = admission::Ledger::create({8, 4, 4, 8});
  std::vector<admission::LedgerPlace> places_;
  std::optional<tcp::socket> relay_a_;
  std::optional<tcp::socket> relay_b_;
  rt::Task<RelayOutcome> relay_;
};

TEST_P(BridgeRelayTest, BothDirectionsArriveWholeAndEachEndFollowsItsSide) {
  start();
  const auto up = pattern(3 << 20, 1);
  const auto down = pattern((1 << 20) + 7, 2);
  std::vector<std::uint8_t> at_host;
  std::vector<std::uint8_t> at_ctrl;
  {
    std::jthread ctrl_writer([&] {
      asio::write(ctrl_, asio::buffer(up));
      ctrl_.shutdown(tcp::socket::shutdown_send);
    });
    std::jthread ctrl_reader([&] { at_ctrl = read_to_end(ctrl_); });
    // The host side reads the controller's end before it answers: one direction's end leaves
    // the other open.
    at_host = read_to_end(host_);
    // The relay runs on: its pipes hold their four places while it does.
    const bool piped = GetParam().road == RelayRoad::kernel && !GetParam().no_place;
    EXPECT_EQ(counts_->open(), connections() + (piped ? 4 : 0));
    asio::write(host_, asio::buffer(down));
    host_.shutdown(tcp::socket::shutdown_send);
  }
  EXPECT_EQ(at_host, up);
  EXPECT_EQ(at_ctrl, down);
  const RelayOutcome ended = outcome();
  EXPECT_FALSE(ended.error.has_value()) << ended.error->message();
  EXPECT_EQ(ended.ctrl_to_host, up.size());
  EXPECT_EQ(ended.host_to_ctrl, down.size());
  EXPECT_EQ(counts_->open(), connections());
}

TEST_P(BridgeRelayTest, APeerThatGoesWhileBytesComeEndsTheRelayWithAnError) {
  // The host's side goes without reading, resetting its connection: the relay's writes to
  // it fail, and that ends both directions.
  start();
  const ::linger reset{1, 0};
  ASSERT_EQ(::setsockopt(host_.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  const auto up = pattern(8 << 20, 3);
  std::jthread ctrl_writer([&] {
    std::error_code ec;
    asio::write(ctrl_, asio::buffer(up), ec);  // fails once the relay has closed its end
  });
  std::uint8_t first[1024];
  asio::read(host_, asio::buffer(first));
  host_.close();
  const RelayOutcome ended = outcome();
  EXPECT_TRUE(ended.error.has_value());
  // The controller's side is closed too: nothing came from the host, so its reader meets the
  // end (or the reset of what the relay left unread) first.
  pollfd ready{ctrl_.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20'000), 1) << "the controller's side was left open";
  std::uint8_t byte = 0;
  const ssize_t got = ::recv(ctrl_.native_handle(), &byte, 1, 0);
  const int why = errno;
  EXPECT_TRUE(got == 0 || (got < 0 && why == ECONNRESET))
      << "got " << got << " (" << std::strerror(why) << ")";
}

TEST_P(BridgeRelayTest, ASideThatDoesNotReadEndsTheRelayAsStalled) {
  start(1s);
  const auto up = pattern(64 << 20, 4);  // more than every socket buffer on the way holds
  std::jthread ctrl_writer([&] {
    std::error_code ec;
    asio::write(ctrl_, asio::buffer(up), ec);  // blocks once every buffer is full
  });
  const bool ended = ends_within(60s);
  ::shutdown(ctrl_.native_handle(), SHUT_RDWR);  // a writer still blocked gives up
  ASSERT_TRUE(ended) << "a bridge whose host never reads is held for ever";
  const RelayOutcome outcome_seen = outcome();
  EXPECT_TRUE(outcome_seen.stalled);
  EXPECT_EQ(outcome_seen.error, std::make_error_code(std::errc::timed_out));
}

TEST_P(BridgeRelayTest, ASideSilentAfterItsPartnerClosedEndsTheRelayAsStalled) {
  start(1s);
  const auto closed_at = std::chrono::steady_clock::now();
  ctrl_.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(read_to_end(host_).empty()) << "the controller's end reaches the host";
  // The host stays open and silent.
  const bool ended = ends_within(60s);
  ::shutdown(host_.native_handle(), SHUT_RDWR);
  ASSERT_TRUE(ended) << "a half-closed bridge waits for its silent side for ever";
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 1s) << "ended before its limit";
  EXPECT_TRUE(outcome().stalled);
}

TEST_P(BridgeRelayTest, AQuietRelayWithNothingWaitingRunsOn) {
  start(1s);
  std::this_thread::sleep_for(3500ms);  // several stall limits without a byte
  EXPECT_FALSE(relay_.is_finished()) << "a quiet bridge is no stalled one";
  const auto up = pattern(1000, 5);
  asio::write(ctrl_, asio::buffer(up));
  std::vector<std::uint8_t> at_host(up.size());
  asio::read(host_, asio::buffer(at_host));
  EXPECT_EQ(at_host, up);
  ctrl_.shutdown(tcp::socket::shutdown_send);
  host_.shutdown(tcp::socket::shutdown_send);
  const RelayOutcome ended = outcome();
  EXPECT_FALSE(ended.stalled);
  EXPECT_FALSE(ended.error.has_value());
}

INSTANTIATE_TEST_SUITE_P(Roads, BridgeRelayTest,
                         ::testing::Values(RoadCase{"Kernel", RelayRoad::kernel, false},
                                           RoadCase{"Copy", RelayRoad::copy, false},
                                           RoadCase{"KernelWithoutPlaces", RelayRoad::kernel,
                                                    true}),
                         [](const auto& road) { return std::string(road.param.name); });

}  // namespace
}  // namespace ov::gateway
