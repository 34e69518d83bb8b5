#include "desktop/documents/file_progress.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace ov::desktop {

namespace {

std::string_view phase_text(FilePhase phase) {
  switch (phase) {
    case FilePhase::Progress: return "progress";
    case FilePhase::Done: return "done";
    case FilePhase::Error: return "error";
  }
  // Reached only for a value outside the three enumerators, which is reported as an error.
  return "error";
}

}  // namespace

void emit_file_progress(AppHandle& app, FilePhase phase, FileDirection direction,
                        std::string_view name, std::uint64_t transferred, std::uint64_t total,
                        std::string_view message) {
  Json payload = {
      {"phase", phase_text(phase)},
      {"direction", direction == FileDirection::Push ? "push" : "pull"},
      {"name", to_utf8_lossy(name)},
      {"transferred", transferred},
      {"total", total},
      {"message", to_utf8_lossy(message)},
  };
  app.emit(kFileEvent, payload);
}

}  // namespace ov::desktop
