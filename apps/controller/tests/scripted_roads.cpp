/*
 * Drives the host's and the gateway's side of the two roads on the shared runtime, blocking on
 * each step. A direct connection is one accept on the direct listener plus the v2 handshake. A
 * bridge first takes a control connection for ConnectReq and ConnectAck, then accepts a second
 * connection on the gateway listener for BridgeAttach and BridgeAttachAck, and runs the handshake
 * there under the bridge label.
 */
#include "controller/tests/scripted_roads.h"

#include "crypto/credential.h"
#include "crypto/labels.h"
#include "protocol/gateway_payloads.h"

namespace ov::controller::scripted {

std::optional<session::SessionKey> ScriptedRoads::host_accepts_direct(
    std::uint32_t session_id, const std::string& credential) {
  // Replacing host_ closes out any earlier host peer, so host() always refers to the latest
  // accepted connection.
  host_ = std::make_unique<HostPeer>(rt_.block_on(direct_.accept()));
  return rt_.block_on(
      host_->accept_v2(crypto::key_from_text(credential), crypto::kDirectV2Label, session_id));
}

void ScriptedRoads::accept_control() {
  control_ = std::make_unique<HostPeer>(rt_.block_on(gateway_.accept()));
}

std::optional<session::SessionKey> ScriptedRoads::gateway_bridges(std::uint32_t session_id) {
  accept_control();
  auto request = rt_.block_on(control_->read());
  if (!request || request->frame_type != protocol::FrameType::ConnectReq) return std::nullopt;
  // ConnectAck carries the same session_id that the bridged handshake later uses.
  if (!rt_.block_on(control_->write(
          protocol::make_frame(protocol::ConnectAck{session_id, 0, std::nullopt})))) {
    return std::nullopt;
  }
  host_ = std::make_unique<HostPeer>(rt_.block_on(gateway_.accept()));
  auto attach = rt_.block_on(host_->read());
  if (!attach || attach->frame_type != protocol::FrameType::BridgeAttach) return std::nullopt;
  if (!rt_.block_on(host_->write(protocol::make_frame(protocol::BridgeAttachAck{0})))) {
    return std::nullopt;
  }
  return rt_.block_on(
      host_->accept_v2(crypto::key_from_text(kCode), crypto::kBridgeV2Label, session_id));
}

}  // namespace ov::controller::scripted
