#pragma once
// The colour decision for the console sink.

namespace ov::log {

/// Colour only on a terminal, and never when NO_COLOR (`no_color`, null when unset) is set
/// to a non-empty value.
bool console_colour(const char* no_color, bool stream_is_tty);

}  // namespace ov::log
