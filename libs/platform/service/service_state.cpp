/*
 * Answers whether a service runs by reading its registry "state" file. The root comes from
 * OV_SERVICE_ROOT or a fixed default, the file's first line must be a bare decimal number, and
 * host_service_running compares the number for "ov-host" with 4.
 */
#include "platform/service/service_state.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ov::platform {

std::filesystem::path service_registry_root() {
  const char* root = std::getenv("OV_SERVICE_ROOT");
  if (root != nullptr && *root != '\0') return root;
  return "/var/lib/ovalink/services";
}

std::optional<std::uint32_t> query_service_state(const std::filesystem::path& root,
                                                 std::string_view name) {
  std::ifstream in(root / std::string(name) / "state");
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only trailing CR and space characters are trimmed, so "4 \r" reads as 4, while " 4", "4x" or
  // an empty line give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool host_service_running(const std::filesystem::path& root) {
  return query_service_state(root, kHostServiceName) == kServiceRunning;
}

bool host_service_running() { return host_service_running(service_registry_root()); }

}  // namespace ov::platform
