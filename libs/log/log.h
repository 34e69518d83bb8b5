#pragma once
// Logging: one spdlog logger per target (`ov_host::firewall`, `ov_session`, …), all writing
// to the same installed sinks (stderr, log files, test captures), filtered by OV_LOG.

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace ov::log {

/// The logger of `target`, created on first use. Works before init(): the filter is then
/// plain "info" and lines go to stderr. Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view target);

/// Where console lines go: the running roles log to standard output, everything else to
/// standard error; a process that logs only to its files (the host service) has none.
enum class Console { Stdout, Stderr, None };

/// Reads the filter from OV_LOG (unset, empty or invalid: "info") and sets up the console
/// sink on `console`, coloured only when that stream is a terminal, unless NO_COLOR is set
/// non-empty or a log file is open (console_colour). Applies to loggers made before as well;
/// calling it again re-reads both variables.
void init(Console console = Console::Stderr);

/// Appends every log line to `path` as well, creating missing parent folders (mode 0700)
/// and the file itself with mode 0600; an existing file is kept and narrowed to 0600.
/// Adding the same path twice adds it once. From then on the console sink writes without
/// colour. Errors: the folder or the file cannot be made.
[[nodiscard]] Result<void> add_file_sink(const std::filesystem::path& path);

}  // namespace ov::log
