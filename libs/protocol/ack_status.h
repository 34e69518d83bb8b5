#pragma once
// The status byte shared by every acknowledgement and the names it is reported by.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::protocol {

/// The status values the roles send. The byte on the wire may hold any value;
/// decoders keep it as a plain u8.
enum class AckStatus : std::uint8_t {
  Ok = 0,
  PermDenied = 1,
  Offline = 2,
  Busy = 3,
  Error = 4,
};

/// The wire byte of `status`.
constexpr std::uint8_t status_byte(AckStatus status) { return static_cast<std::uint8_t>(status); }

/// "PERM_DENIED", "OFFLINE", "BUSY", "ERROR" for 1..4, "UNKNOWN" above 4; success (0) has
/// no name and gives the empty text.
std::string_view ack_status_name(std::uint8_t status);

/// What a refused acknowledgement is reported as: its reason text when it carries one,
/// else the status name.
std::string ack_refusal_text(std::uint8_t status, const std::optional<std::string>& message);

}  // namespace ov::protocol
