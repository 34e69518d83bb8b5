#pragma once
// Internal to the controller library: the rules for one frame received on a link, shared
// by the whole link and the read side of a divided one.

#include <optional>

#include "base/error.h"
#include "controller/connect/session_link.h"
#include "protocol/frame.h"
#include "session/session_key.h"
#include "session/session_message.h"

namespace ov::controller::detail {

/// filter_incoming_frame over a key and a token slot.
Result<std::optional<session::SessionMessage>> filter_frame(const session::SessionKey& key,
                                                            TokenSlot& slot,
                                                            protocol::Frame frame);

}  // namespace ov::controller::detail
