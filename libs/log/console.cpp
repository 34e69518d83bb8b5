/*
 * Decides whether console log lines are coloured, from NO_COLOR, file logging and the terminal.
 */
#include "log/console.h"

namespace ov::log {

bool console_colour(const char* no_color, bool log_file_open, bool terminal) {
  if (no_color != nullptr && no_color[0] != '\0') return false;
  return terminal && !log_file_open;
}

}  // namespace ov::log
