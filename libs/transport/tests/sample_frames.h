/*
 * Builds the fixed list of sample frames that the transport tests send and compare. Most are made
 * with make_frame from payload structs; two are built directly as Bridge frames and one is decoded
 * from a discovery datagram.
 */
#pragma once
// One frame of each of the 21 types, with real payloads, plus an empty Bridge frame.

#include <vector>

#include "protocol/bridge.h"
#include "protocol/frame.h"
#include "protocol/gateway_payloads.h"
#include "protocol/handshake_payloads.h"

namespace ov::transport::testing {

// Every byte of the key is v, so the distinct values passed in keep the keys of different fields
// apart.
inline Bytes32 key_of(std::uint8_t v) {
  Bytes32 k;
  k.fill(v);
  return k;
}

// Returns a new vector on each call, so a test can append frames or move them out without
// affecting other tests.
inline std::vector<protocol::Frame> sample_frames() {
  using namespace protocol;
  std::vector<Frame> frames = {
      make_frame(Register{7, key_of(1), key_of(2), 1, 4000, "主机"}),
      make_frame(RegisterAck{0, "127.0.0.1:5000"}),
      make_frame(Heartbeat{1700000000}),
      make_frame(ListDevices{key_of(3), "g"}),
      make_frame(DeviceList{{{7, "主机", "g", true, "10.0.0.2:1"}, {8, "", "", false, {}}}}),
      make_frame(ConnectReq{7, key_of(4), Bytes32{}}),
      make_frame(ConnectRelay{42, Bytes32{}}),
      make_frame(ConnectAck{42, 0, key_of(5)}),
      make_frame(LoginReq{"alice", "pw"}),
      make_frame(LoginAck{0, 3, key_of(6)}),
      Frame{FrameType::Bridge, Bridge{42, Bytes(28 + 17, 0xEE)}.encode()},
      make_frame(DirectHello{7, key_of(7), key_of(8)}),
      make_frame(DirectHelloAck{1, 0, {}}),
      make_frame(BridgeAttach{42, kBridgeRoleHost, key_of(9)}),
      make_frame(BridgeAttachAck{0}),
      make_frame(DirectHelloV2{2, 7, "A1B2", key_of(10)}),
      make_frame(HelloV2Ack{0, 0x80000001, key_of(11), key_of(12), {}}),
      make_frame(AuthProof{key_of(13), key_of(14)}),
      make_frame(HelloV2Done{1, "凭据无效（访问码或免密会话均未命中）"}),
      *Frame::decode(discover_request_datagram(key_of(15))),
      make_frame(DiscoverReply{7, "主机", 4000, 1}),
      Frame{FrameType::Bridge, {}},
  };
  return frames;
}

}  // namespace ov::transport::testing
