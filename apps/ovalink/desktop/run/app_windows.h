#pragma once
// The desktop application's three windows and the pages embedded in the program.

#include <array>
#include <span>

#include "desktop/app/app_handle.h"
#include "desktop/shell/web_assets.h"
#include "desktop/shell/window_config.h"

namespace ov::desktop {

inline constexpr std::string_view kProductName = "Vantorra";

inline constexpr std::array<WindowConfig, 3> kAppWindows{{
    {.label = kMainWindow,
     .page = "index.html",
     .size = {1180, 720},
     .min_size = WindowSize{960, 560}},
    {.label = kViewerWindow,
     .page = "viewer.html",
     .size = {1280, 800},
     .min_size = WindowSize{640, 400},
     .visible = false,
     .centred = true},
    {.label = kBallWindow,
     .page = "ball.html",
     .size = {88, 88},
     .min_size = std::nullopt,
     .visible = false,
     .resizable = false,
     .decorated = false,
     .transparent = true,
     .always_on_top = true,
     .in_taskbar = false},
}};

/// The files of apps/ovalink/desktop/web, embedded at build time.
std::span<const WebAsset> app_web_assets();

}  // namespace ov::desktop
