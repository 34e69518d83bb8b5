/*
 * Decides whether hardware OpenGL rendering is usable. A LIBGL_ALWAYS_SOFTWARE value other than
 * empty, "0" or "false" means no; otherwise the answer is yes only when /dev/dri holds a renderD
 * node this process can read and write.
 */
#include "desktop/shell/graphics.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace ov::desktop {

bool hardware_gl_present() {
  if (const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE")) {
    const std::string_view value(software);
    if (!value.empty() && value != "0" && value != "false") return false;
  }
  std::error_code error;
  // A missing or unreadable /dev/dri, or any error while iterating, ends the scan with false.
  for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end;
       it.increment(error)) {
    const auto& path = it->path();
    if (path.filename().string().starts_with("renderD") &&
        ::access(path.c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace ov::desktop
