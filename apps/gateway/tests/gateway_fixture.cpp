/*
 * Helpers for tests that run a real gateway on a loopback port and talk to it through raw sockets.
 * GatewayUnderTest starts the gateway on its own runtime with short timings and loose limits, and
 * hands out connected peers. The free functions build protocol frames, register hosts, sign in,
 * carry a connection request through controller and host to a session, and pair both bridge ends.
 * Reads go through next_frame_of, which skips other frames until the wanted type or the deadline.
 * Setup helpers throw on failure, while probing helpers return nothing or -1 for the test to
 * check.
 */
#include "gateway/tests/gateway_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "crypto/credential.h"
#include "crypto/hash.h"
#include "tests/support/peer_flood.h"

namespace ov::gateway::testing {

GatewayTiming fast_timing() {
  // Periods are short, so tests that wait for silence, reaping or heartbeats finish within
  // seconds.
  GatewayTiming timing;
  timing.reaper_period = 100ms;
  timing.silence_limit = 1s;
  timing.heartbeat_spacing = 50ms;
  // Long enough for a busy machine to open both bridge connections after the host's answer.
  timing.attach_wait = 1s;
  // Tests of this deadline set their own; the rest answer for their hosts at their own pace.
  timing.host_answer_wait = 30s;
  timing.unauthenticated_wait = 1500ms;
  timing.accept_retry = 20ms;
  // A device registers again as often as a test likes (the spacing has tests of its own).
  timing.registration_spacing = GatewayTiming::Duration::zero();
  // Writes one after another are not held back, and last-seen times follow soon (the pacing
  // and the period have tests of their own).
  timing.store_commit_spacing = 1ms;
  timing.last_seen_period = 100ms;
  return timing;
}

GatewayLimits test_limits() {
  GatewayLimits limits;
  // The per-principal audit row and write budgets are raised far above what a test produces, so
  // only tests that set their own budgets reach them.
  limits.principal_audit.rows = 1'000'000;
  limits.principal_writes.per_period = 1'000'000;
  return limits;
}

void lift_session_bounds(GatewayLimits& limits) {
  // A million of everything, with 1µs in the paired limits, keeps a test's bursts of requests and
  // sessions clear of the per-user, per-device and global session bounds.
  constexpr std::size_t kMany = 1'000'000;
  limits.user.request_burst = kMany;
  limits.user.open_requests = kMany;
  limits.user.live_sessions = kMany;
  limits.user.sessions = {kMany, 1us};
  limits.sessions_per_device = kMany;
  limits.sessions = {kMany, 1us};
}

std::shared_ptr<const Store> open_shared_store(const std::string& path, UnixClock clock) {
  auto store = Store::open(path, std::move(clock));
  // A failed open becomes an exception carrying the whole error chain, so a fixture's setup stops
  // at once and shows the cause.
  if (!store) throw std::runtime_error(store.error().chain());
  return std::make_shared<const Store>(std::move(*store));
}

GatewayUnderTest::GatewayUnderTest(GatewayOptions options)
    : runtime_({.worker_threads = options.workers}) {
  // The store moves into the setup. The given timing and limits replace the setup's own, and a
  // password checker replaces the default only when one is given.
  GatewaySetup setup = gateway_setup(options.pass, std::move(options.store));
  setup.timing = options.timing;
  setup.limits = options.limits;
  if (options.check_password) setup.check_password = std::move(options.check_password);
  // Port 0 lets the system choose a free port, which is read back from the running gateway's local
  // endpoint.
  const asio::ip::tcp::endpoint local(options.bind, 0);
  auto running = start_gateway(runtime_.executor(), local, std::move(setup));
  if (!running) throw std::runtime_error(running.error().chain());
  running_ = std::move(*running);
  port_ = running_.local.port();
}

GatewayUnderTest::~GatewayUnderTest() {
  // Aborting the tasks first stops the gateway's work before its members and the runtime are
  // destroyed.
  running_.tasks.abort_all();
  // The writer's thread ends before the runtime does, as at a stop: a write it answered during
  // the runtime's end would reach into what that end frees.
  if (running_.state && running_.state->store_writer) running_.state->store_writer->stop();
}

std::unique_ptr<testsupport::RawPeer> GatewayUnderTest::connect() const {
  return std::make_unique<testsupport::RawPeer>(port_);
}

std::unique_ptr<testsupport::RawPeer> connect_from(const GatewayUnderTest& gateway,
                                                   const std::string& source) {
  // The source lets a test connect from a chosen loopback address, for checks that count by
  // address.
  return std::make_unique<testsupport::RawPeer>(gateway.port(), source.c_str());
}

std::unique_ptr<testsupport::RawPeer> connect_v6_from(const GatewayUnderTest& gateway,
                                                      const std::string& source) {
  const int fd = testsupport::connect_loopback_v6(gateway.port(), source.c_str());
  // A negative descriptor means the connect failed. errno becomes the exception's code, with the
  // source address as its text.
  if (fd < 0) throw std::system_error(errno, std::generic_category(), source);
  return testsupport::RawPeer::adopt(fd);
}

// Hosts present the SHA-256 of the pass, while admin tokens are derived from the same text by
// key_from_text.
Bytes32 host_key(std::string_view pass) { return crypto::sha256(pass); }
Bytes32 admin_token(std::string_view pass) { return crypto::key_from_text(pass); }

protocol::Frame register_frame(std::uint32_t device_id, const Bytes32& token, std::string name) {
  protocol::Register reg;
  reg.device_id = device_id;
  reg.token = token;
  reg.caps = 1;
  reg.listen_port = 43120;
  reg.name = std::move(name);
  return protocol::make_frame(reg);
}

protocol::Frame connect_req_frame(std::uint32_t device_id, const Bytes32& token) {
  return protocol::make_frame(protocol::ConnectReq{device_id, token, {}});
}

protocol::Frame attach_frame(std::uint32_t session_id, std::uint8_t role, const Bytes32& token) {
  return protocol::make_frame(protocol::BridgeAttach{session_id, role, token});
}

protocol::Frame list_frame(const Bytes32& token, std::optional<std::string> group) {
  return protocol::make_frame(protocol::ListDevices{token, std::move(group)});
}

Bytes header_declaring(protocol::FrameType type, std::uint32_t length) {
  // Only the header is built, so a test can declare any type and length and then send less, more
  // or nothing.
  Bytes header(protocol::kFrameHeaderLen);
  protocol::write_header(std::span<std::uint8_t, protocol::kFrameHeaderLen>(header.data(), 8), type,
                         length);
  return header;
}

std::unique_ptr<testsupport::RawPeer> register_host(const GatewayUnderTest& gateway,
                                                    std::uint32_t device_id, const Bytes32& key,
                                                    std::string name) {
  auto host = gateway.connect();
  if (!host->send(register_frame(device_id, key, std::move(name)))) {
    throw std::runtime_error("Register not sent");
  }
  // The answer must be a RegisterAck whose first payload byte is 0. Anything else, including no
  // answer within kWait, throws.
  auto ack = host->read_frame(kWait);
  if (!ack || ack->frame_type != protocol::FrameType::RegisterAck || ack->payload.empty() ||
      ack->payload[0] != 0) {
    throw std::runtime_error("Register not acknowledged");
  }
  return host;
}

std::optional<protocol::LoginAck> sign_in(testsupport::RawPeer& peer, std::string user,
                                          std::string password, std::size_t* size) {
  // Returns nothing if the request can't be sent, no LoginAck arrives within kSlowWait, or its
  // payload doesn't decode. Frames of other types that come before it are skipped.
  if (!peer.send(protocol::make_frame(protocol::LoginReq{std::move(user), std::move(password)}))) {
    return std::nullopt;
  }
  auto frame = next_frame_of(peer, protocol::FrameType::LoginAck, kSlowWait);
  if (!frame) return std::nullopt;
  // The optional out-parameter receives the raw payload size even when decoding then fails.
  if (size) *size = frame->payload.size();
  auto ack = protocol::LoginAck::decode(frame->payload);
  if (!ack) return std::nullopt;
  return *ack;
}

std::optional<protocol::Frame> next_frame_of(testsupport::RawPeer& peer, protocol::FrameType type,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is recomputed after each skipped frame, so the total wait never passes the one
    // deadline, however many other frames arrive.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = peer.read_frame(left);
    if (!frame) return std::nullopt;
    if (frame->frame_type == type) return frame;
  }
}

int attach_status(testsupport::RawPeer& bridge) {
  auto ack = bridge.read_frame(kWait);
  // Returns -1 when nothing arrives within kWait, the frame has another type, or its payload is
  // not a single status byte.
  if (!ack || ack->frame_type != protocol::FrameType::BridgeAttachAck || ack->payload.size() != 1) {
    return -1;
  }
  return ack->payload[0];
}

std::pair<std::unique_ptr<testsupport::RawPeer>, std::unique_ptr<testsupport::RawPeer>> pair_bridge(
    const GatewayUnderTest& gateway, std::uint32_t session) {
  auto ctrl = gateway.connect();
  auto host = gateway.connect();
  // Both attach requests are sent before either answer is read: role 1 with the admin token, role
  // 2 with the host key. Any failed send or nonzero status throws.
  if (!ctrl->send(attach_frame(session, 1, admin_token())) ||
      !host->send(attach_frame(session, 2, host_key())) || attach_status(*ctrl) != 0 ||
      attach_status(*host) != 0) {
    throw std::runtime_error("bridge not paired");
  }
  return {std::move(ctrl), std::move(host)};
}

Bytes repeated(const protocol::Frame& frame, std::size_t count) {
  // Encoding once and copying keeps every frame byte-identical, so a test can send many of them in
  // one write.
  const Bytes one = frame.encode();
  Bytes all;
  all.reserve(one.size() * count);
  for (std::size_t i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

std::vector<int> connect_statuses(testsupport::RawPeer& peer, std::size_t count) {
  std::vector<int> statuses;
  // Collects up to count statuses. If no further ConnectAck arrives within kSlowWait, it stops
  // early, and an undecodable payload is recorded as -1.
  while (statuses.size() < count) {
    auto frame = next_frame_of(peer, protocol::FrameType::ConnectAck, kSlowWait);
    if (!frame) break;
    auto ack = protocol::ConnectAck::decode(frame->payload);
    statuses.push_back(ack ? ack->status : -1);
  }
  return statuses;
}

Requested request_session(testsupport::RawPeer& controller, testsupport::RawPeer& host,
                          std::uint32_t device_id, const Bytes32& token, std::uint8_t answer) {
  Requested requested;
  if (!controller.send(connect_req_frame(device_id, token))) return requested;
  // The gateway either answers at once or relays: whichever of the two hears first.
  pollfd heard[2] = {{controller.fd(), POLLIN, 0}, {host.fd(), POLLIN, 0}};
  // On a timeout or a poll error, requested is returned as it stands.
  if (::poll(heard, 2, static_cast<int>(kWait.count())) <= 0) return requested;
  // The relay is read and answered only when the host has data. If only the controller has data,
  // the gateway answered without asking the host, and the ack is read directly.
  if ((heard[1].revents & POLLIN) != 0) {
    auto relay = next_frame_of(host, protocol::FrameType::ConnectRelay);
    if (!relay) return requested;
    requested.relayed = true;
    auto decoded = protocol::ConnectRelay::decode(relay->payload);
    if (!decoded) return requested;
    // The host's answer echoes the relayed session id, which ties it to the pending request.
    const protocol::ConnectAck ack{decoded->session_id, answer, std::nullopt};
    if (!host.send(protocol::make_frame(ack))) return requested;
  }
  auto ack = next_frame_of(controller, protocol::FrameType::ConnectAck);
  if (!ack) return requested;
  auto decoded = protocol::ConnectAck::decode(ack->payload);
  if (!decoded) return requested;
  // Status and session are filled only once the controller's ConnectAck decodes; each earlier
  // failure returns without them.
  requested.status = decoded->status;
  requested.session = decoded->session_id;
  return requested;
}

std::uint32_t open_session(testsupport::RawPeer& controller, testsupport::RawPeer& host,
                           std::uint32_t device_id, const Bytes32& token) {
  const Requested requested = request_session(controller, host, device_id, token);
  // Any nonzero status throws, with the status in the message.
  if (requested.status != 0) {
    throw std::runtime_error("session not opened: status " + std::to_string(requested.status));
  }
  return requested.session;
}

}  // namespace ov::gateway::testing
