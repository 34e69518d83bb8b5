#pragma once
// The window moves of the desktop application, as requests to the shell. Each is fire and
// forget: a missing window is skipped and a failed request does not stop the next step.

#include <string_view>

namespace ov::desktop {

class AppHandle;

/// The floating ball's sizes in logical pixels: collapsed, and with its panel open.
inline constexpr int kBallSize = 88;
inline constexpr int kBallPanelWidth = 196;
inline constexpr int kBallPanelHeight = 300;

/// Main window shown, restored and focused; then the ball hidden.
void show_main_window(AppHandle& app);
/// Main window hidden; then the ball collapsed, shown and focused.
void switch_to_ball(AppHandle& app);
/// `gui://viewer-hidden` sent; then the viewer out of full screen and hidden.
void hide_viewer_window(AppHandle& app);
/// The viewer titled `name` (trimmed; a blank name keeps the title), then shown, restored
/// and focused unless it is already visible.
void show_viewer_window(AppHandle& app, std::string_view name);

}  // namespace ov::desktop
