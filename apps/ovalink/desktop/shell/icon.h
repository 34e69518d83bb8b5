#pragma once
// The application's icon: drawn at start-up, so no artwork file ships beside the program.

#include <string>

namespace ov::desktop {

/// The icon as PNG bytes (64×64, transparent corners); empty when drawing failed.
std::string render_app_icon();

}  // namespace ov::desktop
