#pragma once
// The Unix clock in whole seconds and the time stamps written into records (host.json,
// sessions.json): a fixed +08:00 offset, whatever the machine's time zone, so every role
// writes and compares the same text.

#include <cstdint>
#include <string>

namespace ov {

/// The current Unix time in whole seconds; 0 when the clock is before 1970.
std::int64_t unix_now();

/// `unix_seconds` (negative counts as 0) plus 8 hours as "YYYY-MM-DDTHH:MM:SS+08:00",
/// each part zero-padded to its width.
std::string local_text_at(std::int64_t unix_seconds);

/// local_text_at(unix_now()).
std::string now_local_text();

}  // namespace ov
