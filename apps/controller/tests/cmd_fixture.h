#pragma once
// A subcommand run against a scripted host: the command runs as a task of the test's
// runtime while the test plays the host's side, and its console lines are captured.

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "controller/cli/cli_args.h"
#include "controller/cli/cmd_context.h"
#include "controller/tests/connected.h"
#include "controller/tests/scratch.h"
#include "controller/tests/scripted_host.h"
#include "runtime/runtime.h"

namespace ov::controller::testing {

/// Answers every discovery round with no device; records the credential it was given.
struct NoDevices {
  std::shared_ptr<std::string> credential = std::make_shared<std::string>();
  DiscoverFn fn() const {
    return [seen = credential](std::string text, std::uint64_t,
                               std::uint16_t) -> asio::awaitable<DiscoveryResult> {
      *seen = std::move(text);
      co_return DiscoveryResult(std::vector<DiscoveredDevice>());
    };
  }
};

/// The lines of a command's console output, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CommandFixture {
 public:
  CommandFixture() {
    args_.token_pass = std::string(kDefaultTokenPass);
    args_.sessions = dir_.path() / "sessions.json";
    ctx_.out = &out_;
    ctx_.discover = NoDevices().fn();
    ctx_.handshake.answer_wait = std::chrono::seconds(10);
    ctx_.echo_wait = std::chrono::seconds(10);
  }

  /// Writes sessions.json with a token for `device`.
  void save_token(std::uint32_t device, const std::string& token) {
    write_text(*args_.sessions,
               "{\"" + std::to_string(device) + "\": [\"" + token + "\", null, \"t\"]}");
  }

 protected:
  rt::Runtime rt_{{.worker_threads = 2}};
  ScratchDir dir_;
  Args args_;
  std::ostringstream out_;
  CommandContext ctx_;
};

}  // namespace ov::controller::testing
