// The real target list, limited broadcast included, exercised end to end. Broadcasts
// must never leave this machine's test, so the test re-runs itself inside a private
// network namespace (unshare -n) and refuses to send unless it sees a fresh one.
#include "discovery/discover.h"
#include "discovery/serve.h"
#include "discovery/targets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/credential.h"
#include "platform/interfaces.h"
#include "tests/support/netns.h"
#include "tests/support/ports.h"

// `environ` is the whole parent environment; run copies it into every child, so PATH and the rest
// are inherited before any extra entries are appended.
extern char** environ;

namespace ov::discovery {
namespace {

using testsupport::free_udp_port;

// Present only in the environment of the re-run child. It tells the test body that it already runs
// inside the new namespace and may build the network and send.
constexpr const char* kChildFlag = "OV_DISCOVERY_NETNS_CHILD";
// Names the path where the child writes a skip reason. A GTEST_SKIP inside the child still exits
// 0, so without this file the parent would report a pass.
constexpr const char* kSkipFile = "OV_DISCOVERY_NETNS_SKIP_FILE";

/// Runs a program found on PATH with `extra_env` added; its exit status, or -1.
int run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
        bool quiet = true) {
  // The argv and envp entries point into `args`, `extra_env` and environ. Those strings must stay
  // alive until posix_spawnp has returned.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Quiet mode sends the child's stdout and stderr to /dev/null, so the probes print nothing. The
  // namespaced test run passes false so that its gtest output stays visible.
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A spawn failure, such as a program missing from PATH, and a child killed by a signal both give
  // -1. Callers treat -1 like any other non-zero status.
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void run_in_private_namespace() {
  // Both probes run before anything is spawned. A host that lacks the right to unshare, or lacks
  // the ip tool, goes to OV_NETNS_UNAVAILABLE rather than to a failed child run.
  if (run({"unshare", "-n", "true"}) != 0) {
    OV_NETNS_UNAVAILABLE("unshare -n is not permitted here");
  }
  if (run({"ip", "-V"}) != 0) OV_NETNS_UNAVAILABLE("the ip tool is not installed");
  // The child is this same binary, filtered to the current test name. It runs under `unshare -n`
  // with the child flag and the skip-file path added to its environment.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // The parent's pid is part of the file name, so concurrent runs of the binary do not share a
  // skip file.
  const auto skip_file =
      std::filesystem::temp_directory_path() / ("ov_discovery_netns_" + std::to_string(::getpid()));
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const int rc =
      run({"unshare", "-n", "--", self.string(), "--gtest_filter=DiscoveryNetnsTest." + test},
          {std::string(kChildFlag) + "=1", std::string(kSkipFile) + "=" + skip_file.string()},
          /*quiet=*/false);
  // If the child wrote nothing, the file does not exist and the reason reads as empty. The file is
  // read and removed before the status assertion, so it is cleaned up on every outcome.
  std::ifstream skipped(skip_file);
  std::stringstream reason;
  reason << skipped.rdbuf();
  std::filesystem::remove(skip_file);
  // A non-zero status is a failure inside the child. A status of 0 with an empty reason means the
  // child passed.
  ASSERT_EQ(rc, 0) << "the run inside the network namespace failed";
  if (!reason.str().empty()) OV_NETNS_UNAVAILABLE(reason.str());
}

void skip_child(const std::string& reason) {
  // The reason is written only when the parent supplied the path. A child started by hand without
  // it drops the reason.
  if (const char* path = std::getenv(kSkipFile)) std::ofstream(path) << reason;
}

// Inside the fresh namespace: loopback up, plus one veth network 10.201.7.0/24 with the
// default route on it, so that 255.255.255.255 and 10.201.7.255 are both routable.
bool set_up_network() {
  // Each step depends on the ones before it: the address needs ovd0, and the route needs ovd0 up.
  // "brd +" sets the broadcast address with every host bit set, here 10.201.7.255.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "ovd0", "type", "veth", "peer", "name", "ovd1"},
      {"ip", "addr", "add", "10.201.7.1/24", "brd", "+", "dev", "ovd0"},
      {"ip", "link", "set", "ovd0", "up"},
      {"ip", "link", "set", "ovd1", "up"},
      {"ip", "route", "add", "default", "dev", "ovd0"},
  };
  for (const auto& step : steps) {
    // This stops at the first failing step. Whatever was already created disappears with the
    // namespace when the child exits.
    if (run(step) != 0) return false;
  }
  return true;
}

// A fresh namespace holds only lo. The check must run before set_up_network adds ovd0 and ovd1. A
// failed listing counts as not fresh.
bool in_fresh_namespace() {
  auto links = platform::list_hardware_interfaces();
  return links && links->size() == 1 && links->front().name == "lo";
}

TEST(DiscoveryNetnsTest, RealTargetsReachTheHostByLoopbackAndBroadcast) {
  // Parent path: the real work is handed to the namespaced child, and the parent only relays its
  // outcome.
  if (std::getenv(kChildFlag) == nullptr) {
    run_in_private_namespace();
    return;
  }
  // Never broadcast unless this is certainly a namespace of our own.
  ASSERT_TRUE(in_fresh_namespace()) << "not a private network namespace; nothing sent";
  if (!set_up_network()) {
    skip_child("could not create a veth pair inside the namespace");
    GTEST_SKIP();
  }
  const std::uint16_t port = free_udp_port();
  const std::vector<Ipv4Endpoint> expected_targets = {
      {0xFFFFFFFF, port}, {0x7F000001, port}, {0x0AC907FF, port}};
  EXPECT_EQ(discovery_targets(port), expected_targets);

  asio::io_context io;
  asio::cancellation_signal stop;
  std::optional<std::error_code> ended;
  int requests = 0;
  // Only the key of "NS-CODE-1" is accepted. The "NS-CODE-2" round must still reach the check but
  // get no answer.
  const Bytes32 accepted = crypto::key_from_text("NS-CODE-1");
  // The completion handler is bound to `stop`'s slot, so the terminal emit below cancels the
  // server and its error code lands in `ended`.
  asio::co_spawn(io,
                 serve_discovery(port, {99, "ns-host", 7000, 1},
                                 [&](const Bytes32& key) {
                                   // This counts every request that reached the credential check,
                                   // whether it was accepted or refused.
                                   ++requests;
                                   return key == accepted;
                                 }),
                 asio::bind_cancellation_slot(
                     stop.slot(), [&](std::exception_ptr, std::error_code ec) { ended = ec; }));
  std::optional<DiscoveryResult> right;
  std::optional<DiscoveryResult> wrong;
  // Both rounds run concurrently on the same io_context against the one server, with the same 500
  // argument.
  asio::co_spawn(io, discover_devices(port, "NS-CODE-1", 500),
                 [&](std::exception_ptr, DiscoveryResult r) { right = std::move(r); });
  asio::co_spawn(io, discover_devices(port, "NS-CODE-2", 500),
                 [&](std::exception_ptr, DiscoveryResult r) { wrong = std::move(r); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop ends as soon as both rounds have a result, while the server keeps running. The
  // 10-second limit keeps a hang from blocking the test forever.
  while (!(right && wrong) && std::chrono::steady_clock::now() < limit) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(right && wrong) << "the discovery rounds did not end";
  // The server never ends on its own. After the terminal signal, io.run() drains until its handler
  // has run and no work is left.
  stop.emit(asio::cancellation_type::terminal);
  io.run();

  ASSERT_TRUE(right->has_value()) << right->error().chain();
  ASSERT_EQ((*right)->size(), 1u);
  EXPECT_EQ((*right)->front().device_id, 99u);
  EXPECT_EQ((*right)->front().name, "ns-host");
  ASSERT_TRUE(wrong->has_value()) << wrong->error().chain();
  // The refused round still ends without error. Its three requests reached the check, which is why
  // the count below is 6: 2 rounds times 3 targets.
  EXPECT_TRUE((*wrong)->empty());
  // Each round reached the host by loopback and by both broadcast addresses.
  EXPECT_EQ(requests, 6);
  // Cancellation reaches the server's handler as operation_aborted.
  EXPECT_EQ(ended, asio::error::operation_aborted);
}

}  // namespace
}  // namespace ov::discovery
