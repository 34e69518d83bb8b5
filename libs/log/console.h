#pragma once
// The colour decision for the console sink.

namespace ov::log {

/// Colour only on a terminal (`terminal`: the console stream is one), unless NO_COLOR
/// (`no_color`, null when unset) is set to a non-empty value, and never while a log file is
/// open: a file and its console copy carry the same plain lines, and so does output
/// redirected to a file or a pipe.
bool console_colour(const char* no_color, bool log_file_open, bool terminal);

}  // namespace ov::log
