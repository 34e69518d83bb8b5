#pragma once
// Where per-machine and per-user files live. The folder variables keep their
// Windows names (ProgramData, APPDATA, LOCALAPPDATA, PUBLIC, USERPROFILE) so that
// installs, scripts and tests point every role at the same place the same way.

#include <filesystem>
#include <optional>
#include <string_view>

namespace ov::platform {

/// The folder named by the environment variable `name` (e.g. "ProgramData",
/// "PUBLIC"), taken exactly as set; none when the variable is unset or empty.
std::optional<std::filesystem::path> known_folder(std::string_view name);

/// The user's home: `HOME` when set and non-empty, else the home in the password
/// entry of the real user, else "/". Used where a fixed Windows folder is the fallback.
std::filesystem::path home_folder();

}  // namespace ov::platform
