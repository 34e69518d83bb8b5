// Feeds arbitrary text to the host.json reader. Whatever it accepts must write
// back to a text that reads as the same record and writes back identically.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/device_id.h"
#include "identity/host_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ov::identity::HostIdentity;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ov::identity::parse_device_id(text);

  auto record = HostIdentity::parse(text, "host.json");
  if (!record) return 0;
  (void)record->device_key();
  (void)record->active_temp_key_at(0);
  (void)record->display_id();

  // Accepted text is UTF-8, so the record always serialises.
  auto written = record->to_json();
  if (!written) std::abort();
  auto again = HostIdentity::parse(*written, "host.json");
  if (!again || *again != *record) std::abort();
  auto rewritten = again->to_json();
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
