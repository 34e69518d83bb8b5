#pragma once
// A host reachable directly (its listener) and through a gateway (a listener of its own),
// both played by the test with the real frame codecs and crypto: the two roads a managed
// connection chooses between.

#include <memory>
#include <optional>
#include <string>

#include "controller/tests/connected.h"
#include "controller/tests/scripted_host.h"
#include "runtime/runtime.h"
#include "session/session_key.h"

namespace ov::controller::scripted {

class ScriptedRoads {
 public:
  explicit ScriptedRoads(rt::Runtime& rt) : rt_(rt) {}

  /// The host's side of the next direct connection: the handshake under `credential` (a
  /// wrong one is refused, as a host refuses it). The session key on success.
  std::optional<session::SessionKey> host_accepts_direct(std::uint32_t session_id,
                                                         const std::string& credential = kCode);
  /// The gateway's and the host's side of the next bridge: ConnectReq, ConnectAck,
  /// BridgeAttach, BridgeAttachAck, then the handshake under kCode through it.
  std::optional<session::SessionKey> gateway_bridges(std::uint32_t session_id);

  Listener& direct() { return direct_; }
  Listener& gateway() { return gateway_; }
  /// The host's end of the last connection accepted (direct or bridged).
  HostPeer& host() { return *host_; }
  /// The gateway's end of the last control connection.
  HostPeer& control() { return *control_; }
  /// Takes the gateway's next control connection (for a script of its own).
  void accept_control();

 private:
  rt::Runtime& rt_;
  Listener direct_{rt_.executor()};
  Listener gateway_{rt_.executor()};
  std::unique_ptr<HostPeer> host_;
  std::unique_ptr<HostPeer> control_;
};

}  // namespace ov::controller::scripted
