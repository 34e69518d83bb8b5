#pragma once
// A link's outbound frame channel: unbounded, first in first out, drained by the link's
// frame writer. Senders are cloned freely; the channel ends when the last one is released.

#include "protocol/frame.h"
#include "runtime/unbounded_channel.h"

namespace ov::link {

/// A sending end of a link's outbound frame channel.
using OutboundSender = rt::UnboundedSender<protocol::Frame>;

}  // namespace ov::link
