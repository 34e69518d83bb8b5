#pragma once
// Where per-machine and per-user files live. The folder variables keep their Windows names
// (ProgramData, APPDATA, LOCALAPPDATA, PUBLIC, USERPROFILE), so that installs, scripts and
// tests point every role at the same place the same way. Where one is not set (the
// ordinary case here) the folder is its Linux place, never the working folder: otherwise
// every start from another folder would be another machine with its own identity.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ov::platform {

enum class KnownFolder { ProgramData, AppData, LocalAppData, Public, UserProfile };

/// What the answer is drawn from: environment variables and the user. Tests build their own.
struct FolderSource {
  /// The variable's value; none when it is unset or empty.
  std::function<std::optional<std::string>(std::string_view name)> variable;
  uid_t uid = 0;

  /// This process's environment and real user.
  static FolderSource from_process();
};

/// Stands in for /var/lib, root's machine-wide base, where it is set (tests only).
inline constexpr std::string_view kMachineStateRootVariable = "OV_MACHINE_STATE_ROOT";

/// The variable that names `which`: "ProgramData", "APPDATA", "LOCALAPPDATA", "PUBLIC",
/// "USERPROFILE".
std::string_view variable_name(KnownFolder which);

/// The folder `which` stands for, the one answer host, service and application share: its
/// variable exactly as set when set and not empty; else
/// - ProgramData: /var/lib for root (kMachineStateRootVariable instead when set), else the
///   user's data folder (`XDG_DATA_HOME`, else ~/.local/share);
/// - APPDATA: `XDG_CONFIG_HOME`, else ~/.config;
/// - LOCALAPPDATA: `XDG_STATE_HOME`, else ~/.local/state;
/// - PUBLIC, USERPROFILE: the home folder.
/// An XDG variable counts only when it is an absolute path. Callers add "ovalink" (or their
/// own name) and make what is missing, 0700 where secrets go.
std::filesystem::path known_folder(KnownFolder which,
                                   const FolderSource& source = FolderSource::from_process());

/// The user's home: `HOME` when it is an absolute path, else the home in the password entry
/// of `source.uid`, else "/".
std::filesystem::path home_folder(const FolderSource& source = FolderSource::from_process());

}  // namespace ov::platform
