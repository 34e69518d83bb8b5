#include "desktop/app/gui_log.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "desktop/app/app_handle.h"
#include "log/log.h"

namespace ov::desktop {

namespace {

spdlog::level::level_enum gui_log_level(std::string_view level) {
  if (level == "error") return spdlog::level::err;
  if (level == "warn") return spdlog::level::warn;
  if (level == "debug") return spdlog::level::debug;
  // Any other word, such as "info" or a typo, logs at info, while the event still carries the word
  // unchanged.
  return spdlog::level::info;
}

std::string unix_seconds_text() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which becomes "0".
  return std::to_string(seconds < 0 ? 0 : seconds);
}

}  // namespace

void emit_gui_log(AppHandle& app, std::string_view level, std::string_view msg) {
  static const auto logger = log::get(kGuiLogTarget);
  logger->log(gui_log_level(level), "{}", msg);
  app.emit("gui://log",
           nlohmann::ordered_json{{"level", level}, {"msg", msg}, {"ts", unix_seconds_text()}});
}

}  // namespace ov::desktop
