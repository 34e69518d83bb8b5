#pragma once
// How much of a frame the gateway reads into memory, by connection state and frame type.
// Until a connection has proved itself (a Register accepted, a sign-in, a valid token), no
// frame larger than the largest frame a genuine peer opens with is read at all; after it,
// any frame the protocol allows is read, but only as much of its payload is kept as its
// decoder can ever use: one byte more than the longest valid payload of its type (so an
// over-long payload still fails to decode with the same error), and nothing of a payload the
// gateway never looks into.

#include <cstddef>

#include "protocol/frame_type.h"

namespace ov::gateway {

/// The longest valid payloads of the frames the gateway decodes.
inline constexpr std::size_t kMaxText = 65535;
inline constexpr std::size_t kMaxRegisterPayload = 4 + 32 + 32 + 2 + 1 + 2 + 2 + kMaxText;
inline constexpr std::size_t kMaxLoginReqPayload = 2 * (2 + kMaxText);
inline constexpr std::size_t kMaxListDevicesPayload = 32 + 1 + 2 + kMaxText;
inline constexpr std::size_t kConnectReqPayload = 68;
inline constexpr std::size_t kMaxConnectAckPayload = 38;
inline constexpr std::size_t kBridgeAttachPayload = 37;

/// The largest first frame a genuine peer sends: a sign-in with two texts of full length.
inline constexpr std::size_t kMaxFirstFramePayload = kMaxLoginReqPayload;

struct FrameLimits {
  /// A frame declaring a longer payload is refused (FrameError PayloadTooLarge).
  std::size_t max_payload;
};

/// Before the connection has proved itself.
inline constexpr FrameLimits kUnauthenticatedLimits{kMaxFirstFramePayload};
/// On a control connection that has proved itself.
FrameLimits control_frame_limits();

/// How many payload bytes of a frame of `type` are kept; the rest is read and dropped.
std::size_t kept_payload(protocol::FrameType type);

}  // namespace ov::gateway
