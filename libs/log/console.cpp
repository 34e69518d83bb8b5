#include "log/console.h"

namespace ov::log {

bool console_colour(const char* no_color, bool stream_is_tty) {
  if (no_color != nullptr && no_color[0] != '\0') return false;
  return stream_is_tty;
}

}  // namespace ov::log
