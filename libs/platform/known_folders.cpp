#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ov::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> environment_variable(std::string_view name) {
  const std::string variable(name);
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

/// The variable as a path when it is an absolute one: a relative base would move with the
/// working folder.
std::optional<fs::path> absolute_variable(const FolderSource& source, std::string_view name) {
  auto value = source.variable(name);
  if (!value) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

fs::path password_entry_home(uid_t uid) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return fs::path("/");
}

/// The XDG base folder `variable` names, else `fallback` below the home folder.
fs::path xdg_folder(const FolderSource& source, std::string_view variable,
                    const fs::path& fallback) {
  return absolute_variable(source, variable).value_or(home_folder(source) / fallback);
}

}  // namespace

FolderSource FolderSource::from_process() { return {environment_variable, ::getuid()}; }

std::string_view variable_name(KnownFolder which) {
  switch (which) {
    case KnownFolder::ProgramData: return "ProgramData";
    case KnownFolder::AppData: return "APPDATA";
    case KnownFolder::LocalAppData: return "LOCALAPPDATA";
    case KnownFolder::Public: return "PUBLIC";
    case KnownFolder::UserProfile: return "USERPROFILE";
  }
  return {};
}

fs::path known_folder(KnownFolder which, const FolderSource& source) {
  if (auto set = source.variable(variable_name(which))) return fs::path(*set);
  switch (which) {
    case KnownFolder::ProgramData:
      // The service and a root application share the machine's identity; a user's own
      // host keeps its own with the user's data.
      if (source.uid == 0) {
        return absolute_variable(source, kMachineStateRootVariable).value_or("/var/lib");
      }
      return xdg_folder(source, "XDG_DATA_HOME", ".local/share");
    case KnownFolder::AppData: return xdg_folder(source, "XDG_CONFIG_HOME", ".config");
    case KnownFolder::LocalAppData: return xdg_folder(source, "XDG_STATE_HOME", ".local/state");
    case KnownFolder::Public:
    case KnownFolder::UserProfile: return home_folder(source);
  }
  return home_folder(source);
}

fs::path home_folder(const FolderSource& source) {
  if (auto home = absolute_variable(source, "HOME")) return *home;
  return password_entry_home(source.uid);
}

}  // namespace ov::platform
