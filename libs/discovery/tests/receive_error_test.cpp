// A responder whose socket reports errors keeps answering. Linux reports an ICMP
// "port unreachable" on an unconnected UDP socket only with IP_RECVERR, which is how the
// reset report that Windows gives after an answer to a closed port is reproduced here.
// Loopback only.
#include "discovery/answer_loop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <optional>

#include "crypto/credential.h"
#include "log/testing.h"
#include "protocol/frame.h"
#include "protocol/handshake_payloads.h"

namespace ov::discovery {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

TEST(DiscoveryReceiveErrorTest, RefusedReportIsLoggedAndTheNextRequestIsAnswered) {
  log::testing::Capture log("ov_session", spdlog::level::warn);
  asio::io_context io;
  udp::socket responder(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int on = 1;
  ASSERT_EQ(::setsockopt(responder.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  const udp::endpoint to = responder.local_endpoint();

  const Bytes32 key = crypto::key_from_text("RECV-ERR");
  const protocol::DiscoverReply reply{5, "err-host", 4000, 1};
  const CredentialCheck accepts = [key](const Bytes32& k) { return k == key; };
  std::optional<std::error_code> ended;
  asio::co_spawn(io, detail::answer_requests(&responder, reply, accepts, 5ms),
                 [&](std::exception_ptr, std::error_code ec) { ended = ec; });

  const Bytes request = protocol::discover_request_datagram(key);
  {
    // Its answer goes to a port that is closed by then: the ICMP report comes back as an
    // error of the responder's next receive.
    udp::socket gone(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    gone.send_to(asio::buffer(request), to);
  }
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!log.contains("发现服务接收失败") && std::chrono::steady_clock::now() < limit) {
    io.run_one_for(50ms);
  }
  ASSERT_TRUE(log.contains("发现服务接收失败（" +
                           std::error_code(asio::error::connection_refused).message() +
                           "），5 ms 后重试"));
  ASSERT_FALSE(ended.has_value());

  udp::socket asker(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asker.send_to(asio::buffer(request), to);
  std::array<std::uint8_t, 256> answer{};
  std::optional<std::size_t> got;
  asker.async_receive(asio::buffer(answer), [&](std::error_code ec, std::size_t n) {
    if (!ec) got = n;
  });
  while (!got && std::chrono::steady_clock::now() < limit) io.run_one_for(50ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(*got)),
            (protocol::Frame{protocol::FrameType::DiscoverReply, reply.encode()}.encode()));
  EXPECT_FALSE(ended.has_value());

  responder.cancel();
  while (!ended && std::chrono::steady_clock::now() < limit) io.run_one_for(50ms);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, asio::error::operation_aborted);
}

}  // namespace
}  // namespace ov::discovery
