#include "gateway/store/password.h"

namespace ov::gateway {

Result<std::string> hash_password(std::string_view) {
  return std::unexpected(Error("口令哈希失败: not built yet", Fault::Bug));
}

Result<bool> verify_password(std::string_view, std::string_view) {
  return std::unexpected(Error("口令哈希损坏: not built yet", Fault::Bug));
}

std::string_view dummy_password_hash() { return {}; }

}  // namespace ov::gateway
