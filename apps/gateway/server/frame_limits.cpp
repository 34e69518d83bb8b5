/*
 * Gives proved control connections the protocol's full payload limit and, per frame type, how many
 * payload bytes the reader keeps.
 */
#include "gateway/server/frame_limits.h"

#include "protocol/frame.h"

namespace ov::gateway {

FrameLimits control_frame_limits() { return {protocol::kMaxPayload}; }

std::size_t kept_payload(protocol::FrameType type) {
  using protocol::FrameType;
  switch (type) {
    case FrameType::Register: return kMaxRegisterPayload + 1;
    case FrameType::LoginReq: return kMaxLoginReqPayload + 1;
    case FrameType::ListDevices: return kMaxListDevicesPayload + 1;
    case FrameType::ConnectReq: return kConnectReqPayload + 1;
    case FrameType::ConnectAck: return kMaxConnectAckPayload + 1;
    case FrameType::BridgeAttach: return kBridgeAttachPayload + 1;
    // Any other type keeps no byte: its whole payload is read and dropped.
    default: return 0;
  }
}

}  // namespace ov::gateway
