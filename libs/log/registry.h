#pragma once
// Internal to the logging library: the shared sink list and the level overrides that test
// captures install.

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>

namespace ov::log::detail {

/// The pattern of every sink: local time with offset, level, target, message.
inline constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%f%z %^%l%$ %n: %v";

void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

/// Makes `target` and its children log at least at `level` until removed; returns its id.
int add_level_override(std::string target, spdlog::level::level_enum level);
void remove_level_override(int id);

}  // namespace ov::log::detail
