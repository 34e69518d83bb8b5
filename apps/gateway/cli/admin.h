#pragma once
// The administrative subcommands: each opens the database, does its one job, prints its
// lines and returns, without a runtime, the network or the console log.

#include <iosfwd>
#include <string_view>

#include "base/error.h"
#include "gateway/cli/cli_args.h"

namespace ov::gateway {

/// Runs `args.command` (present) on the database `args.db` or else kDefaultAdminDb, which
/// is opened (and created) before the subcommand's own checks. Lines go to `out` as each
/// subcommand completes; changes to users, device placement and rights also write an audit
/// row with actor "cli". Errors: "口令至少 6 个字符", "level 必须是 1（观察）或 2（完全控制）",
/// user_not_found_error, or a store error unchanged; nothing is printed then, and changes
/// of completed steps stay.
[[nodiscard]] Result<void> run_admin_command(const Args& args, std::ostream& out);

/// "用户 {name} 不存在".
Error user_not_found_error(std::string_view name);

}  // namespace ov::gateway
