// Feeds arbitrary text to the sessions.json reader. Whatever it accepts must write back
// to a text that reads as the same entries and writes back identically; whatever it
// refuses must say where.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "controller/store/sessions_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ov::controller::parse_sessions_json;
  using ov::controller::sessions_to_json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto entries = parse_sessions_json(text);
  if (!entries) {
    if (entries.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string written = sessions_to_json(*entries);
  auto again = parse_sessions_json(written);
  if (!again || *again != *entries) std::abort();
  if (sessions_to_json(*again) != written) std::abort();
  return 0;
}
