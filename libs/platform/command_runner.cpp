#include "platform/command_runner.h"

namespace ov::platform {

namespace {

/// The firewall tool is Windows-only; here every call answers as for a caller without
/// administrator rights, so the host logs its firewall step as skipped and starts.
class NotElevatedRunner final : public CommandRunner {
 public:
  [[nodiscard]] Result<CommandOutput> run(std::string_view,
                                          const std::vector<std::string>&) override {
    return CommandOutput{1, {}, "请求的操作需要提升(作为管理员运行)。"};
  }
};

}  // namespace

CommandRunner& default_command_runner() {
  static NotElevatedRunner runner;
  return runner;
}

}  // namespace ov::platform
