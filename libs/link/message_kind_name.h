#pragma once
// Session message kinds by name, for log lines.

#include <string_view>

#include "session/session_message.h"

namespace ov::link {

/// "Text", "StreamStart", "StreamStop", "Video", "Stats", "Bye", "Input", "SessionGrant",
/// "SessionRevoked" or "File".
std::string_view message_kind_name(const session::SessionMessage& message);

}  // namespace ov::link
