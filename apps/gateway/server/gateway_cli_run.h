#pragma once
// The gateway role's entry, called by the process entry for the role word "gateway".

#include <string>
#include <vector>

#include "base/error.h"

namespace ov::gateway {

/// Runs the gateway role with `args` (the program path first, then what followed the role
/// word). A help request or a bad argument prints the parser's text and ends the process
/// (exit code 0 or 2). A subcommand runs run_admin_command on standard output, without
/// a runtime and with no log line shown anywhere. Otherwise: the console log, the keys of
/// `--token-pass`, the store of
/// `--db` when given ("管理面已启用：{}" with the path as typed), the runtime, and the server
/// until Ctrl+C. Errors: the store's open error, the runtime's "asio runtime 构建失败: {}",
/// or the server's own (a bind that fails).
Result<void> gateway_cli_run(std::vector<std::string> args);

}  // namespace ov::gateway
