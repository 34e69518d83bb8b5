/*
 * Gives each session message a fixed name for log lines by indexing a table with the position of
 * its active variant alternative.
 */
#include "link/message_kind_name.h"

#include <array>
#include <variant>

namespace ov::link {

std::string_view message_kind_name(const session::SessionMessage& message) {
  // In the order of SessionMessage::Value's alternatives.
  static constexpr std::array<std::string_view, 10> kNames = {
      "Text", "StreamStart", "StreamStop",   "Video",          "Stats",
      "Bye",  "Input",       "SessionGrant", "SessionRevoked", "File"};
  // The build stops if alternatives are added or removed without the table following.
  static_assert(std::variant_size_v<session::SessionMessage::Value> == kNames.size());
  return kNames[message.value.index()];
}

}  // namespace ov::link
