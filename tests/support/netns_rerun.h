#pragma once
// A test that needs a network namespace of its own (to take a loopback interface down, to
// route loopback addresses, to flood the loopback without touching the machine's) runs its
// body again there: the test starts, sees it is not the rerun, runs its own program under
// `unshare -n` for this one test and reports that run's outcome as its own.
//
//   TEST(Suite, Name) {
//     if (!testsupport::in_netns_rerun()) return testsupport::rerun_in_private_netns();
//     ... the body, inside the namespace ...
//   }

#include <chrono>
#include <string>

#include "tests/support/child_process.h"

namespace ov::testsupport {

/// Whether this process is the rerun inside a private namespace.
bool in_netns_rerun();

/// The rerun behind rerun_in_private_netns, for any namespace `unshare` makes: runs the
/// current test again under `unshare {option}`, with `env` added to its environment, after
/// `setup` (shell commands, run inside first), waiting at most `limit`. Its failures fail
/// this test, with its output; its skip skips it. Where unshare or `setup` fails the test is
/// skipped, or fails under OV_REQUIRE_NETNS=1.
void rerun_unshared(const std::string& option, const std::string& setup, const Env& env,
                    std::chrono::seconds limit);

/// Runs the current test again in a fresh network namespace with its loopback interface up
/// (and `setup`, shell commands such as extra routes, run there first), waiting at most
/// `limit`. Its failures fail this test, with its output; its skip skips it. Where no
/// namespace can be had the test is skipped, or fails under OV_REQUIRE_NETNS=1.
void rerun_in_private_netns(const std::string& setup = {},
                            std::chrono::seconds limit = std::chrono::seconds(240));

}  // namespace ov::testsupport
