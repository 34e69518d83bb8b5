/*
 * Reads the auto-connect target from environment variables once at start-up. Each OVALINK_* name
 * wins over its OVALINK_SMOKE_* fallback, and the path, name and fps are settled here.
 * auto_connect_task waits 50 ms, then builds a ConnectRequest for connect_session. On failure it
 * logs, writes the result file when one is named, and exits a self-test. launch_flags and
 * smoke_frame_target read the environment afresh on each call.
 */
#include "desktop/session/launch.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/utf8.h"
#include "identity/device_id.h"
#include "log/log.h"
#include "runtime/sleep.h"

namespace ov::desktop {

namespace {

constexpr const char* kLaunchLogTarget = "ovalink_gui";
constexpr auto kLaunchDelay = std::chrono::milliseconds(50);
constexpr std::uint8_t kSmokeFps = 30;

/// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  // A value that is set but not valid UTF-8 counts as unset, so trimmed_pair then tries the second
  // variable.
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(std::string_view(value))) return std::nullopt;
  return std::string(value);
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

/// The first given of the two variables, trimmed; none when that is blank (a blank first
/// variable does not fall back to the second).
std::optional<std::string> trimmed_pair(const char* first, const char* second) {
  auto value = env_text(first);
  if (!value) value = env_text(second);
  if (!value) return std::nullopt;
  auto trimmed = trim_unicode_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // tolower gets an unsigned char so bytes above 127 are passed as valid values; in the C locale
  // only ASCII letters change.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::string> launch_name() {
  auto name = env_text("OVALINK_NAME");
  if (!name) return std::nullopt;
  auto trimmed = trim_unicode_space(*name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

template <class T>
std::string optional_debug(const std::optional<T>& value) {
  // fmt's "?" presentation quotes and escapes the string.
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

void write_result_line(const std::filesystem::path& path, std::string_view line) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << line;  // a file that cannot be written is ignored
}

}  // namespace

std::optional<LaunchTarget> auto_connect_from_env() {
  // A self-test starts on the variable's mere presence, even when empty; OVALINK_AUTO_CONNECT must
  // pass env_flag.
  const bool smoke = env_present("OVALINK_GUI_SMOKE");
  if (!smoke && !env_flag("OVALINK_AUTO_CONNECT")) return std::nullopt;
  auto device_text = env_text("OVALINK_DEVICE");
  if (!device_text) device_text = env_text("OVALINK_SMOKE_DEVICE");
  // Example: a self-test with no device variable uses "42"; any other launch without one parses
  // the empty text, and a failed parse ends it with an error line.
  if (!device_text) device_text = smoke ? "42" : "";
  auto device = identity::parse_device_id(*device_text);
  if (!device) {
    log::get(kLaunchLogTarget)
        ->error("自动连接设备 ID 无效（{}）：{}", *device_text, device.error().chain());
    return std::nullopt;
  }
  LaunchTarget target;
  target.device = *device;
  target.smoke = smoke;
  target.password = trimmed_pair("OVALINK_PASSWORD", "OVALINK_SMOKE_PASS");
  target.addr = trimmed_pair("OVALINK_ADDR", "OVALINK_SMOKE_ADDR");
  target.gateway = trimmed_pair("OVALINK_GATEWAY", "OVALINK_SMOKE_GATEWAY");
  std::string path;
  // The path is trimmed and lowercased, so " Gateway" counts as "gateway".
  if (auto given = env_text("OVALINK_PATH")) path = ascii_lower(trim_unicode_space(*given));
  if (path != "auto" && path != "gateway" && path != "direct") {
    // An unrecognised or absent path is derived: addr set gives direct, else gateway set gives
    // gateway, else a self-test gives direct, else auto.
    path = target.addr ? "direct" : target.gateway ? "gateway" : smoke ? "direct" : "auto";
  }
  target.path = std::move(path);
  target.name = launch_name().value_or(fmt::format("device-{}", target.device));
  target.smoke_out = smoke_out_path();
  // The field the chosen path does not use is cleared, so OVALINK_PATH=gateway drops any given
  // addr.
  if (target.path == "gateway") target.addr.reset();
  if (target.path == "direct") target.gateway.reset();
  if (smoke) target.fps = kSmokeFps;
  return target;
}

asio::awaitable<void> auto_connect_task(AppHandle* app, AppState* state, LaunchTarget target,
                                        ConnectRoads roads) {
  co_await rt::sleep_for(kLaunchDelay);
  log::get(kLaunchLogTarget)
      ->info("自动连接 path={} device={} addr={} gw={} smoke={}", target.path, target.device,
             optional_debug(target.addr), optional_debug(target.gateway), target.smoke);
  ConnectRequest request;
  request.path = target.path;
  request.addr = target.addr;
  request.gateway = target.gateway;
  request.device = target.device;
  request.name = target.name;
  request.password = target.password;
  // A launch that is not a self-test leaves fps unset, so this also asks for 30.
  request.fps = target.fps.value_or(kSmokeFps);
  auto connected = co_await connect_session(app, state, std::move(request), std::move(roads));
  if (connected) co_return;
  log::get(kLaunchLogTarget)->error("自动连接失败：{}", connected.error());
  // The result file is written whenever OVALINK_SMOKE_OUT is set, self-test or not.
  if (target.smoke_out) {
    write_result_line(*target.smoke_out, fmt::format("FAIL connect: {}\n", connected.error()));
  }
  // Only a self-test exits; an ordinary launch keeps running after the error.
  if (target.smoke) app->exit(1);
}

CommandResult launch_flags(const CommandContext& /*context*/, const Json& /*args*/) {
  const auto name = launch_name();
  // autoConnect repeats the start condition of auto_connect_from_env but not its device check, so
  // it can be true while no target was read.
  return Json{{"viewerOnly", portal_mode()},
              {"autoConnect", env_flag("OVALINK_AUTO_CONNECT") || env_present("OVALINK_GUI_SMOKE")},
              {"name", name ? Json(*name) : Json(nullptr)}};
}

std::optional<std::uint32_t> smoke_frame_target() {
  auto text = env_text("OVALINK_SMOKE_FRAMES");
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // Only one "+" is stripped, so "++5" fails at the digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // At most 10 digits keeps the running value well inside 64 bits before the 32-bit check.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Example: "4294967295" is accepted, while "4294967296" and "0" give none.
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::filesystem::path> smoke_out_path() {
  const char* value = std::getenv("OVALINK_SMOKE_OUT");
  // A set but empty variable gives an empty path, not none.
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace ov::desktop
