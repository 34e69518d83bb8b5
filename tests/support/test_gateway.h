#pragma once
// A minimal gateway for tests, on 127.0.0.1 and a port of the system's choosing (or a
// given one after a restart). It plays the gateway's part towards a host: it answers
// Register with RegisterAck (status chosen by the test), records Heartbeats and every
// other control frame, sends ConnectRelay on request and records the ConnectAck, pairs
// BridgeAttach connections of both roles by session id, acknowledges both and copies
// bytes both ways. It keeps no devices, tokens or rights: anything that registers is
// taken, and any session id may be attached.
//
// It runs on a thread of its own, so a test can block on its records while the code
// under test runs on its runtime. All member functions are for the test's thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "protocol/frame_type.h"
#include "protocol/gateway_payloads.h"

namespace ov::testsupport {

/// What the gateway saw, in arrival order.
struct GatewayRecords {
  std::vector<protocol::Register> registers;
  std::vector<std::uint32_t> heartbeats;  ///< the Unix time each Heartbeat carried
  std::vector<protocol::ConnectAck> connect_acks;
  std::vector<Bytes> connect_ack_payloads;  ///< the raw payloads, for their lengths
  std::vector<protocol::BridgeAttach> bridge_attaches;
  /// Types of control frames other than Register, Heartbeat and ConnectAck.
  std::vector<protocol::FrameType> other_frames;
  /// Control connections accepted so far (each connection attempt of a host is one).
  std::size_t control_connections = 0;
  /// Bridges whose two ends were paired and acknowledged.
  std::size_t bridges_paired = 0;
};

class TestGateway {
 public:
  TestGateway();
  /// Stops it (as stop()).
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  /// Listens on 127.0.0.1:`port` (0: a free port; a port used before may be given again
  /// after stop()). Returns the port. Throws std::system_error when binding fails.
  std::uint16_t start(std::uint16_t port = 0);
  /// Closes the listener and every connection (control and bridge) and ends the thread.
  /// Records are kept. Idempotent.
  void stop();
  /// The port of the last start().
  std::uint16_t port() const { return port_; }

  /// The status of future RegisterAcks (0 accepts) and their text (the "observed address";
  /// nullopt sends none).
  void set_register_reply(std::uint8_t status, std::optional<std::string> text);
  /// Whether refused hosts (status ≠ 0) are disconnected right after the RegisterAck.
  void set_close_after_refusal(bool close);

  /// Sends `payload` as a ConnectRelay frame (normally 36 bytes from
  /// ConnectRelay::encode) on the most recently registered control connection.
  /// False when no registered connection is open.
  bool send_connect_relay(Bytes payload);
  /// ConnectRelay(session_id, pubkey) as above.
  bool send_connect_relay(std::uint32_t session_id, const Bytes32& pubkey);
  /// Sends any frame on the most recently registered control connection.
  bool send_control_frame(protocol::FrameType type, Bytes payload);

  /// A copy of the records.
  GatewayRecords records() const;
  /// Waits until `done` holds for the records; false when `timeout` passes first.
  bool wait_until(const std::function<bool(const GatewayRecords&)>& done,
                  std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace ov::testsupport
