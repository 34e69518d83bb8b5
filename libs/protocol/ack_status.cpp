/*
 * Names each acknowledgement status byte, and for a refusal prefers the reason text it carries
 * over that name.
 */
#include "protocol/ack_status.h"

namespace ov::protocol {

std::string_view ack_status_name(std::uint8_t status) {
  switch (status) {
    case 0: return "";
    case 1: return "PERM_DENIED";
    case 2: return "OFFLINE";
    case 3: return "BUSY";
    case 4: return "ERROR";
    default: return "UNKNOWN";
  }
}

std::string ack_refusal_text(std::uint8_t status, const std::optional<std::string>& message) {
  // A present but empty message still wins, giving empty text.
  if (message) return *message;
  return std::string(ack_status_name(status));
}

}  // namespace ov::protocol
