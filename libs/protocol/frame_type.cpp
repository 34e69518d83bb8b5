/*
 * Maps a frame type to the name of its enumerator, for messages and logs. It takes an already
 * typed value; raw wire bytes are meant to pass through frame_type_from first, which rejects codes
 * that are no type.
 */
#include "protocol/frame_type.h"

namespace ov::protocol {

// The switch covers all 21 enumerators. A FrameType holding any other value, e.g. one cast
// straight from a raw byte, falls through to "?".
std::string_view frame_type_name(FrameType type) {
  switch (type) {
    case FrameType::Register: return "Register";
    case FrameType::RegisterAck: return "RegisterAck";
    case FrameType::Heartbeat: return "Heartbeat";
    case FrameType::ListDevices: return "ListDevices";
    case FrameType::DeviceList: return "DeviceList";
    case FrameType::ConnectReq: return "ConnectReq";
    case FrameType::ConnectRelay: return "ConnectRelay";
    case FrameType::ConnectAck: return "ConnectAck";
    case FrameType::LoginReq: return "LoginReq";
    case FrameType::LoginAck: return "LoginAck";
    case FrameType::Bridge: return "Bridge";
    case FrameType::DirectHello: return "DirectHello";
    case FrameType::DirectHelloAck: return "DirectHelloAck";
    case FrameType::BridgeAttach: return "BridgeAttach";
    case FrameType::BridgeAttachAck: return "BridgeAttachAck";
    case FrameType::DirectHelloV2: return "DirectHelloV2";
    case FrameType::HelloV2Ack: return "HelloV2Ack";
    case FrameType::AuthProof: return "AuthProof";
    case FrameType::HelloV2Done: return "HelloV2Done";
    case FrameType::DiscoverReq: return "DiscoverReq";
    case FrameType::DiscoverReply: return "DiscoverReply";
  }
  return "?";
}

}  // namespace ov::protocol
