// Discovery as the roles run it: tasks on strands of the multi-threaded runtime, the
// host's responder stopped by aborting its task. Loopback targets only.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/credential.h"
#include "discovery/discover.h"
#include "discovery/serve.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "tests/support/ports.h"

namespace ov::discovery {
namespace {

using testsupport::free_udp_port;
using testsupport::udp_port_bound;

using namespace std::chrono_literals;

// Eight rounds run at once on four worker threads, all against one responder. Aborting the server
// must then release its port.
TEST(DiscoveryOnRuntimeTest, ParallelRoundsFindTheHostAndAbortStopsIt) {
  log::testing::Capture log("ov_session", spdlog::level::info);
  rt::Runtime runtime({.worker_threads = 4});
  const std::uint16_t port = free_udp_port();
  const Bytes32 accepted = crypto::key_from_text("RT-CODE");
  // The server runs on the runtime's threads until it is aborted.
  auto server = runtime.spawn(serve_discovery(
      port, {42, "rt-host", 6000, 1}, [accepted](const Bytes32& key) { return key == accepted; }));
  // This waits for the listening log line, since rounds started before the bind could miss the
  // responder.
  ASSERT_TRUE(log.wait_for("发现服务监听 0.0.0.0:" + std::to_string(port) + "/udp", 10s));

  constexpr int kRounds = 8;
  auto results =
      runtime.block_on([](asio::any_io_executor ex,
                          std::uint16_t port) -> asio::awaitable<std::vector<DiscoveryResult>> {
        // All rounds are spawned before any is joined, so they run in parallel. Joining in order
        // still keeps each result at its round's index.
        std::vector<rt::Task<DiscoveryResult>> rounds;
        for (int i = 0; i < kRounds; ++i) {
          rounds.push_back(rt::spawn(ex, discover_devices({{0x7F000001, port}}, "RT-CODE", 300)));
        }
        std::vector<DiscoveryResult> out;
        for (auto& round : rounds) {
          auto joined = co_await round.join();
          // A round that cannot be joined becomes an error entry. Every index is then filled, and
          // the checks below name the failing round.
          out.push_back(joined ? std::move(*joined) : std::unexpected(Error("round not joined")));
        }
        co_return out;
      }(runtime.executor(), port));

  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error().chain();
    ASSERT_EQ(results[i]->size(), 1u) << i;
    EXPECT_EQ(results[i]->front().device_id, 42u) << i;
    // Expects the loopback sender's address paired with the port 6000 that the reply advertises.
    EXPECT_EQ(results[i]->front().direct_addr(), (Ipv4Endpoint{0x7F000001, 6000})) << i;
  }

  server.abort();
  auto ended = runtime.block_on(server.join());
  // An aborted task may join without a value. Only a value that is present gets checked.
  if (ended) {  // it may also count as aborted rather than ending with a value
    EXPECT_EQ(*ended, asio::error::operation_aborted);
  }
  // Once the task has ended, its socket must be closed and the port free again.
  EXPECT_FALSE(udp_port_bound(port));
}

}  // namespace
}  // namespace ov::discovery
