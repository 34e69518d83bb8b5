#pragma once
// Flags read from the environment, and the viewer-only ("portal") launch they select.

#include <string_view>

namespace ov::desktop {

/// True when the variable `name` is set to valid UTF-8 that, trimmed of white space, is
/// "1", or "true" or "yes" in any ASCII letter case. Anything else is false.
bool env_flag(const char* name);

/// A viewer-only launch: OVALINK_VIEWER_ONLY or OVALINK_AUTO_CONNECT is a true flag, or
/// OVALINK_GUI_SMOKE is present (any value). Read afresh at every call.
bool portal_mode();

}  // namespace ov::desktop
