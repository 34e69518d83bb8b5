#pragma once
// A device named on a command line (the controller's `--device`, the gateway's
// `--device-id`): the device id alone ("1101113233") or in the display form that the host
// prints and the desktop application shows ("1101113233-10EBAD"). The check part is the
// host's short MAC fingerprint; only the host can check it (in the handshake), so here it
// is any six hexadecimal digits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/match_reader.h"

namespace ov::cli {

/// The device a command line names.
struct DeviceTarget {
  std::uint32_t id = 0;
  /// The check part in upper case; none when only the number was given.
  std::optional<std::string> check;
};

/// `text` as a device id: strict decimal 0..4294967295 (ASCII digits only), optionally
/// followed by "-" and six hexadecimal digits in either case. nullopt otherwise.
std::optional<DeviceTarget> parse_device_target(std::string_view text);

/// The value of `name` read through `r` as parse_device_target reads it: a target with id 0
/// and an error kept in `r` when the value is missing or refused.
DeviceTarget read_device_target(MatchReader& r, std::string_view name);

/// `check` as the host prints a check part: its letters a-f in upper case, every other
/// character as typed (the host compares the text exactly).
std::string printed_check_part(std::string_view check);

/// Whether `a` and `b` are the same check part, hexadecimal digits compared without case.
bool same_check_part(std::string_view a, std::string_view b);

/// The value rule of an option naming a device: nullopt when parse_device_target takes
/// `text`, else the reason the parser shows ("not a decimal number", "… is not in
/// 0..4294967295", or what the check part must be).
std::optional<std::string> device_target_rule(std::string_view text);

}  // namespace ov::cli
