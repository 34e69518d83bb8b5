#pragma once
// The 21 frame types of the wire protocol.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ov::protocol {

enum class FrameType : std::uint8_t {
  Register = 1,
  RegisterAck = 2,
  Heartbeat = 3,
  ListDevices = 16,
  DeviceList = 17,
  ConnectReq = 18,
  ConnectRelay = 19,
  ConnectAck = 20,
  LoginReq = 21,
  LoginAck = 22,
  Bridge = 32,
  DirectHello = 33,
  DirectHelloAck = 34,
  BridgeAttach = 35,
  BridgeAttachAck = 36,
  DirectHelloV2 = 38,
  HelloV2Ack = 39,
  AuthProof = 40,
  HelloV2Done = 41,
  DiscoverReq = 49,
  DiscoverReply = 50,
};

/// Bit n is set when code n is a frame type; codes above 50 are never types.
inline constexpr std::uint64_t kFrameTypeMask = 0x603DF007F000EULL;

/// True when `code` is one of the 21 frame types: one bound check and one mask test.
constexpr bool is_frame_type(std::uint8_t code) {
  return code <= 50 && ((kFrameTypeMask >> code) & 1U) != 0;
}

/// The frame type for `code`, or nullopt when the code is no frame type.
constexpr std::optional<FrameType> frame_type_from(std::uint8_t code) {
  if (!is_frame_type(code)) return std::nullopt;
  return static_cast<FrameType>(code);
}

/// The type's name, e.g. "Register"; defined only for the 21 types.
std::string_view frame_type_name(FrameType type);

}  // namespace ov::protocol
