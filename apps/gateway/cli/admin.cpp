#include "gateway/cli/admin.h"

#include <fmt/format.h>

namespace ov::gateway {

Error user_not_found_error(std::string_view name) {
  return Error(fmt::format("用户 {} 不存在", name), Fault::Peer);
}

Result<void> run_admin_command(const Args&, std::ostream&) {
  return std::unexpected(Error("administrative subcommands: not built yet", Fault::Bug));
}

}  // namespace ov::gateway
