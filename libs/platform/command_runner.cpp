#include "platform/command_runner.h"

namespace ov::platform {

namespace {

/// The firewall tool is Windows-only; here every call answers that it cannot be started,
/// for the reason the host then logs with its skipped rules.
class NoFirewallToolRunner final : public CommandRunner {
 public:
  [[nodiscard]] Result<CommandOutput> run(std::string_view,
                                          const std::vector<std::string>&) override {
    return std::unexpected(Error(std::string(kFirewallNotManaged)));
  }
};

}  // namespace

CommandRunner& default_command_runner() {
  static NoFirewallToolRunner runner;
  return runner;
}

}  // namespace ov::platform
