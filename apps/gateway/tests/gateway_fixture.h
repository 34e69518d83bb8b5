#pragma once
// A real gateway server for tests: started in-process on 127.0.0.1 and a port of the
// system's choosing, with timers short enough for tests, on a runtime of its own. Peers
// talk to it over real loopback sockets (testsupport::RawPeer).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "gateway/server/gateway_server.h"
#include "gateway/server/gateway_state.h"
#include "gateway/store/store.h"
#include "protocol/frame.h"
#include "protocol/gateway_payloads.h"
#include "runtime/runtime.h"
#include "tests/support/raw_peer.h"

namespace ov::gateway::testing {

using namespace std::chrono_literals;

/// The pass phrase the test gateways run with.
inline constexpr std::string_view kTestPass = "test-pass!";
/// The generous wait for anything the gateway does.
inline constexpr auto kWait = std::chrono::milliseconds(5000);
/// The wait for what needs a password check or a synchronous commit: both queue behind the
/// rest of a loaded machine.
inline constexpr auto kSlowWait = std::chrono::milliseconds(30000);

/// Timers a test can wait out: the reaper, the partner wait and the first-frame wait (the
/// host's answer has a long one).
GatewayTiming fast_timing();
/// The production bounds, except that what signed-in users and devices cause is not folded
/// into summaries: most tests count the lines and rows of their own events (those bounds
/// have tests of their own).
GatewayLimits test_limits();

struct GatewayOptions {
  std::string pass = std::string(kTestPass);
  std::shared_ptr<const Store> store;
  GatewayTiming timing = fast_timing();
  GatewayLimits limits = test_limits();
  std::size_t workers = 4;
  /// The address it listens on (a loopback address, or one of a test's own namespace).
  asio::ip::address bind = asio::ip::address_v4::loopback();
  /// Stands in for the store's password check when set.
  PasswordCheck check_password;
};

/// Lifts the bounds on one user's requests and sessions (its request rate and open
/// requests, its live sessions and the sessions it opens, a device's sessions and all
/// users'): for tests and benchmarks that load a gateway with many sessions of one user.
void lift_session_bounds(GatewayLimits& limits);

/// A store on the database file at `path` (reading `clock`, the system's by default), shared
/// as a server holds it. Throws std::runtime_error when it cannot be opened.
std::shared_ptr<const Store> open_shared_store(const std::string& path, UnixClock clock = {});

class GatewayUnderTest {
 public:
  explicit GatewayUnderTest(GatewayOptions options = {});
  /// Aborts the server's tasks and stops its store writer (what it has queued is written)
  /// before the runtime ends, which destroys the rest.
  ~GatewayUnderTest();
  GatewayUnderTest(const GatewayUnderTest&) = delete;
  GatewayUnderTest& operator=(const GatewayUnderTest&) = delete;

  std::uint16_t port() const { return port_; }
  GatewayState& state() { return *running_.state; }
  RunningGateway& running() { return running_; }
  /// Stops the server as its main task does at Ctrl+C (stop_gateway).
  void stop() { runtime_.block_on(stop_gateway(&running_)); }
  rt::Runtime& runtime() { return runtime_; }
  /// A new connection to the gateway.
  std::unique_ptr<testsupport::RawPeer> connect() const;

 private:
  rt::Runtime runtime_;
  RunningGateway running_;
  std::uint16_t port_ = 0;
};

/// A connection to `gateway` from the loopback address `source` (such as "127.0.0.2").
/// Throws std::system_error when it cannot be made.
std::unique_ptr<testsupport::RawPeer> connect_from(const GatewayUnderTest& gateway,
                                                   const std::string& source);

/// A connection to `gateway` (listening on :: or ::1) from the IPv6 address `source`, which
/// must be one this machine may bind. Throws std::system_error when it cannot be made.
std::unique_ptr<testsupport::RawPeer> connect_v6_from(const GatewayUnderTest& gateway,
                                                      const std::string& source);

/// The key a host registers with under `pass` (SHA-256 of its text).
Bytes32 host_key(std::string_view pass = kTestPass);
/// The built-in administrator's token under `pass` (key_from_text).
Bytes32 admin_token(std::string_view pass = kTestPass);

protocol::Frame register_frame(std::uint32_t device_id, const Bytes32& token,
                               std::string name = "host");
protocol::Frame connect_req_frame(std::uint32_t device_id, const Bytes32& token);
protocol::Frame attach_frame(std::uint32_t session_id, std::uint8_t role, const Bytes32& token);
protocol::Frame list_frame(const Bytes32& token, std::optional<std::string> group = std::nullopt);

/// The 8 header bytes of a frame that declares `length` payload bytes (sent alone, they
/// announce a payload that never comes).
Bytes header_declaring(protocol::FrameType type, std::uint32_t length);

/// A registered host: its control connection, RegisterAck 0 already read.
std::unique_ptr<testsupport::RawPeer> register_host(const GatewayUnderTest& gateway,
                                                    std::uint32_t device_id,
                                                    const Bytes32& key = host_key(),
                                                    std::string name = "host");

/// Signs `user` in with `password` on `peer`: the LoginAck (its payload's size in `size`),
/// or nullopt when none comes within kSlowWait.
std::optional<protocol::LoginAck> sign_in(testsupport::RawPeer& peer, std::string user,
                                          std::string password, std::size_t* size = nullptr);

/// The next frame of `type` on `peer` (other frames are skipped); nullopt after `timeout`.
std::optional<protocol::Frame> next_frame_of(testsupport::RawPeer& peer, protocol::FrameType type,
                                             std::chrono::milliseconds timeout = kWait);

/// The status of the BridgeAttachAck that `bridge` receives, or -1 without one.
int attach_status(testsupport::RawPeer& bridge);

/// Both bridge connections of `session` (controller with the built-in administrator's token,
/// host with the pass phrase's key), attached and acknowledged with status 0. Throws
/// std::runtime_error otherwise.
std::pair<std::unique_ptr<testsupport::RawPeer>, std::unique_ptr<testsupport::RawPeer>> pair_bridge(
    const GatewayUnderTest& gateway, std::uint32_t session);

/// What a connection request came to: the status and session id of the ConnectAck its
/// controller got (-1: none), and whether its host heard of it (a ConnectRelay).
struct Requested {
  int status = -1;
  std::uint32_t session = 0;
  bool relayed = false;
};

/// `frame` `count` times, to be sent in one go.
Bytes repeated(const protocol::Frame& frame, std::size_t count);

/// The statuses of the next `count` ConnectAcks on `peer` (fewer when they stop coming).
std::vector<int> connect_statuses(testsupport::RawPeer& peer, std::size_t count);

/// A controller's request on `controller` for `device_id` (registered by `host`); `host`,
/// when the request is relayed to it, answers with `answer` (0: OK). The ConnectAck that
/// `controller` gets, whether the gateway refused at once or forwarded `host`'s answer.
Requested request_session(testsupport::RawPeer& controller, testsupport::RawPeer& host,
                          std::uint32_t device_id, const Bytes32& token = admin_token(),
                          std::uint8_t answer = 0);

/// A session set up through `gateway`: a controller's request for `device_id` (already
/// registered by `host`) relayed and acknowledged with status 0. Returns the session id;
/// throws std::runtime_error otherwise (at once when the gateway refuses the request).
std::uint32_t open_session(testsupport::RawPeer& controller, testsupport::RawPeer& host,
                           std::uint32_t device_id, const Bytes32& token = admin_token());

}  // namespace ov::gateway::testing
