#pragma once
// Launch from the environment: a portal starts the application with variables naming one
// host, and the application connects to it at once; with OVALINK_GUI_SMOKE the same launch
// is a self-test that counts pictures, writes a one-line result file and exits.
// Start-up reads the target once (auto_connect_from_env) and, when there is one, spawns
// auto_connect_task; env_flag and portal_mode are the flag rules start-up shares.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/app/command.h"
#include "desktop/app/env_flag.h"
#include "desktop/session/connect.h"

namespace ov::desktop {

/// The connection a launch asks for.
struct LaunchTarget {
  /// "direct", "gateway" or "auto".
  std::string path;
  std::optional<std::string> addr;
  std::optional<std::string> gateway;
  std::optional<std::string> password;
  /// The session's name (never empty).
  std::string name;
  std::optional<std::filesystem::path> smoke_out;
  std::uint32_t device = 0;
  /// 30 in a self-test launch.
  std::optional<std::uint8_t> fps;
  bool smoke = false;
};

/// The launch target, when OVALINK_GUI_SMOKE is present or OVALINK_AUTO_CONNECT is a true
/// flag; none otherwise, and none (with an error log line) when the device text is not a
/// device identity.
std::optional<LaunchTarget> auto_connect_from_env();

/// Connects to `target` after 50 ms as the connect command does. On failure: the error log
/// "自动连接失败：{}", "FAIL connect: {}" to the target's result file, and in a self-test
/// the exit with code 1. `app` and `state` outlive the task.
asio::awaitable<void> auto_connect_task(AppHandle* app, AppState* state, LaunchTarget target,
                                        ConnectRoads roads = {});

/// The command `launch_flags`: {viewerOnly, autoConnect, name}. Never fails.
CommandResult launch_flags(const CommandContext& context, const Json& args);

/// OVALINK_SMOKE_FRAMES as read at each connect: decimal digits with at most one leading
/// "+", within 32 bits and not zero; none otherwise.
std::optional<std::uint32_t> smoke_frame_target();
/// OVALINK_SMOKE_OUT as a path, whatever it holds; none when unset.
std::optional<std::filesystem::path> smoke_out_path();

}  // namespace ov::desktop
