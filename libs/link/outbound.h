#pragma once
// A link's outbound frame channel: first in first out, drained by the link's frame writer.
// Senders are cloned freely; the channel ends when the last one is released. It holds at
// most kOutboundLimit bytes of frames: a peer that stops reading while its requests keep
// replies coming (echoes, statistics) overflows it, and the link is closed instead of the
// queue growing without end.

#include <cstddef>

#include "protocol/frame.h"
#include "runtime/unbounded_channel.h"

namespace ov::link {

/// A sending end of a link's outbound frame channel.
using OutboundSender = rt::UnboundedSender<protocol::Frame>;

/// The most bytes (header and payload) of frames a link's outbound channel holds: two frames
/// of the largest size, where a link that keeps up holds a handful of small ones.
inline constexpr std::size_t kOutboundLimit =
    2 * (protocol::kFrameHeaderLen + protocol::kMaxPayload);

/// A frame's weight in the outbound channel: its bytes on the wire.
inline std::size_t outbound_weight(const protocol::Frame& frame) {
  return protocol::kFrameHeaderLen + frame.payload.size();
}

/// A new outbound channel holding at most `limit` bytes: a send past it fails and overflows
/// the channel (queued frames dropped, the channel closed for good, `overflowed()` true),
/// which ends the link's writer and its session loop.
inline rt::UnboundedChannel<protocol::Frame> outbound_channel(std::size_t limit = kOutboundLimit) {
  return rt::unbounded_channel<protocol::Frame>(limit, &outbound_weight);
}

}  // namespace ov::link
