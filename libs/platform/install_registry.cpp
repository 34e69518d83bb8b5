/*
 * Reads one key from the installer's key-value file line by line, returning the value of the first
 * line whose text before '=' equals the key exactly.
 */
#include "platform/install_registry.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace ov::platform {

namespace {
constexpr std::uintmax_t kMaxRegistryBytes = 64 * 1024;
}

std::filesystem::path install_registry_file() {
  const char* root = std::getenv("OV_REGISTRY_ROOT");
  std::filesystem::path dir = (root != nullptr && *root != '\0') ? root : "/etc/ovalink";
  return dir / "ovalink.conf";
}

std::optional<std::string> read_install_registry(std::string_view key) {
  auto file = install_registry_file();
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  // A missing file and a file over 65536 bytes both answer none.
  if (ec || size > kMaxRegistryBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    // The CR is dropped so that files with Windows line ends still match; no other spaces are
    // trimmed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (std::string_view(line).substr(0, eq) == key) return line.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace ov::platform
