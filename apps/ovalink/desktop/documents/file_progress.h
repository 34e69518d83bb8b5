#pragma once
// The `gui://file` event: where a push or pull stands, for the viewer's document dialog.

#include <cstdint>
#include <string_view>

#include "desktop/app/app_handle.h"

namespace ov::desktop {

inline constexpr std::string_view kFileEvent = "gui://file";

enum class FilePhase { Progress, Done, Error };
enum class FileDirection { Push, Pull };

/// Emits `gui://file` {phase, direction, name, transferred, total, message} to every window
/// ("progress"/"done"/"error", "push"/"pull"). Text that is not UTF-8 is shown with
/// replacement characters. Never fails.
void emit_file_progress(AppHandle& app, FilePhase phase, FileDirection direction,
                        std::string_view name, std::uint64_t transferred, std::uint64_t total,
                        std::string_view message);

}  // namespace ov::desktop
