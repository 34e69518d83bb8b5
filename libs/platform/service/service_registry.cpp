/*
 * Keeps one folder per service under a registry root. register_service writes a "state" file
 * holding 1 and then "service.json", load_service parses that registration back, delete_service
 * removes the whole folder, and write_service_state rewrites the state number. Each public
 * function first checks that the name is a plain file name. An existing "service.json" counts as
 * installed: registering refuses when it is there, and deleting and state writes refuse when it is
 * not.
 */
#include "platform/service/service_registry.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/atomic_file.h"

namespace ov::platform {
namespace {

constexpr std::string_view kEntryFile = "service.json";

// Accepts a name only if it is a single path component: not empty, not "." or "..", and without a
// slash, backslash or NUL. For example "a.b" passes, while "../x" and "a/b" fail.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == name.npos;
}

[[nodiscard]] Result<void> check_name(std::string_view name) {
  if (plain_name(name)) return {};
  return std::unexpected(Error(fmt::format("服务名不合法：{}", name), Fault::Peer));
}

Error not_installed(std::string_view name) {
  return Error(fmt::format("指定的服务未安装：{}", name), Fault::Peer);
}

/// Removes `folder` and what it holds. An entry that vanishes meanwhile (a temporary file
/// renamed into place, a socket unlinked) is gone as wanted, not a failure.
std::error_code remove_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // Iteration stops at the first error. Each entry is removed on its own, so an entry that someone
  // else removed counts as done rather than ending the removal.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code entry;
    std::filesystem::remove_all(it->path(), entry);
    if (entry && entry != std::errc::no_such_file_or_directory) return entry;
  }
  // A folder that is already gone is not an error here. The remove call below then reports
  // nothing, since removing a missing path sets no error code.
  if (ec && ec != std::errc::no_such_file_or_directory) return ec;
  std::filesystem::remove(folder, ec);
  return ec;
}

}  // namespace

std::filesystem::path service_folder(const std::filesystem::path& root, std::string_view name) {
  return root / std::string(name);
}

std::filesystem::path service_control_path(const std::filesystem::path& root,
                                           std::string_view name) {
  return service_folder(root, name) / "control.sock";
}

Result<void> register_service(const std::filesystem::path& root, const ServiceEntry& entry) {
  if (auto ok = check_name(entry.name); !ok) return ok;
  const auto folder = service_folder(root, entry.name);
  std::error_code ec;
  if (std::filesystem::exists(folder / kEntryFile, ec)) {
    return std::unexpected(Error(fmt::format("指定的服务已存在：{}", entry.name), Fault::Peer));
  }
  // ordered_json keeps the keys in the order written here, so the file lists them in this order.
  nlohmann::ordered_json json = {
      {"name", entry.name},
      {"display_name", entry.display_name},
      {"description", entry.description},
      {"start_mode", entry.start_mode},
      {"account", entry.account},
      {"program", entry.program.string()},
      {"arguments", entry.arguments},
  };
  // Arguments need not be UTF-8: replace what cannot be shown rather than throw.
  const std::string text =
      json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  // The state is written first, so whenever service.json exists a state file exists beside it. If
  // this write fails, the service is still not installed.
  if (auto state = write_file_atomic(folder / "state", std::string_view("1\n")); !state) {
    return state;
  }
  return write_file_atomic(folder / kEntryFile, text);
}

Result<std::optional<ServiceEntry>> load_service(const std::filesystem::path& root,
                                                 std::string_view name) {
  if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
  const auto path = service_folder(root, name) / kEntryFile;
  std::ifstream in(path, std::ios::binary);
  // A file that exists but cannot be opened is an error; only a missing file means not installed.
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::optional<ServiceEntry>();
    return std::unexpected(Error(fmt::format("读取服务登记失败：{}", path.string())));
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    // Bad JSON, a missing key or a value of the wrong type throws, and the catch below reports it
    // as a damaged registration.
    const auto json = nlohmann::json::parse(text.str());
    ServiceEntry entry;
    entry.name = json.at("name").get<std::string>();
    entry.display_name = json.at("display_name").get<std::string>();
    entry.description = json.at("description").get<std::string>();
    entry.start_mode = json.at("start_mode").get<std::string>();
    entry.account = json.at("account").get<std::string>();
    entry.program = json.at("program").get<std::string>();
    entry.arguments = json.at("arguments").get<std::vector<std::string>>();
    // A registration that names a different service than its folder, or has no program, also
    // counts as damaged.
    if (entry.name != name || entry.program.empty()) throw std::runtime_error("entry");
    return std::optional<ServiceEntry>(std::move(entry));
  } catch (const std::exception&) {
    return std::unexpected(Error(fmt::format("服务登记已损坏：{}", path.string()), Fault::Peer));
  }
}

Result<void> delete_service(const std::filesystem::path& root, std::string_view name) {
  if (auto ok = check_name(name); !ok) return ok;
  const auto folder = service_folder(root, name);
  std::error_code ec;
  if (!std::filesystem::exists(folder / kEntryFile, ec)) {
    return std::unexpected(not_installed(name));
  }
  if (ec = remove_folder(folder); ec) {
    return std::unexpected(
        Error(ec.message()).context(fmt::format("删除服务登记失败：{}", folder.string())));
  }
  return {};
}

Result<void> write_service_state(const std::filesystem::path& root, std::string_view name,
                                 ServiceState state) {
  if (auto ok = check_name(name); !ok) return ok;
  const auto folder = service_folder(root, name);
  std::error_code ec;
  if (!std::filesystem::exists(folder / kEntryFile, ec)) {
    return std::unexpected(not_installed(name));
  }
  // The state is stored as the enum's number and a newline, so Running gives "4\n", the form that
  // query_service_state parses.
  return write_file_atomic(folder / "state",
                           fmt::format("{}\n", static_cast<std::uint32_t>(state)));
}

}  // namespace ov::platform
