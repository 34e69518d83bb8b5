/*
 * Reads boolean switches from the environment and decides the viewer-only launch from them.
 */
#include "desktop/app/env_flag.h"

#include <cstdlib>

#include "base/utf8.h"

namespace ov::desktop {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    // Only the environment value is lowered; b is always a lowercase literal here, so "TRUE" and
    // "Yes" match.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool env_flag(const char* name) {
  const char* raw = std::getenv(name);
  // An unset or non-UTF-8 value counts as false before any trimming.
  if (raw == nullptr || !is_valid_utf8(raw)) return false;
  const auto value = trim_unicode_space(raw);
  return value == "1" || ascii_iequals(value, "true") || ascii_iequals(value, "yes");
}

bool portal_mode() {
  return env_flag("OVALINK_VIEWER_ONLY") || env_flag("OVALINK_AUTO_CONNECT") ||
         std::getenv("OVALINK_GUI_SMOKE") != nullptr;
}

}  // namespace ov::desktop
