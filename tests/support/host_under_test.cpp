/*
 * Runs a host inside the test process on the caller's runtime. The constructor loads host.json or
 * generates and optionally saves an identity, then builds the host configuration from HostSetup.
 * It creates the shared HostState and spawns host_main_future. It returns only once every socket
 * the host binds has reported itself; otherwise it throws. The destructor aborts the task and
 * waits for it to finish.
 */
#include "tests/support/host_under_test.h"

#include <stdexcept>
#include <thread>

#include "host/run/host_main.h"
#include "tests/support/eventually.h"

namespace ov::testsupport {

using namespace std::chrono_literals;

// Fields not set here keep HostTiming's own defaults.
host::HostTiming fast_timing() {
  host::HostTiming t;
  t.heartbeat = 400ms;
  t.reconnect = 100ms;
  t.reconnect_refused = 600ms;
  t.register_ack = 2s;
  t.handshake = 2s;
  t.watcher = 50ms;
  t.writer_drain = 1s;
  return t;
}

HostUnderTest::HostUnderTest(rt::Runtime& runtime, HostSetup setup) : runtime_(runtime) {
  // With setup.identity_dir, several hosts can share one host.json; otherwise it lives in this
  // object's dir_.
  identity_path_ = setup.identity_dir.value_or(dir_.path()) / "host.json";
  auto on_file = identity::HostIdentity::load(identity_path_);
  if (!on_file) throw std::runtime_error("host.json: " + on_file.error().chain());
  // load fails on a read error, which throws here; it returns an empty value when there is no
  // file, and a new identity is then generated.
  if (*on_file) {
    identity_ = **on_file;
    access_code_ = identity_.access_code.value_or("");
  } else {
    auto generated = identity::HostIdentity::generate();
    identity_ = generated.identity;
    access_code_ = generated.access_code;
    if (setup.temp_code) {
      identity_ = identity_.with_temp_code(setup.temp_code, 7200, setup.temp_one_shot).identity;
    }
    identity_.cred_epoch = setup.cred_epoch;
    // Only a newly generated identity is written, and only when setup.write_identity asks for it.
    if (setup.write_identity) save_identity(identity_);
  }
  auto key = identity_.device_key();
  if (!key) throw std::runtime_error("device_token: " + key.error().chain());

  // Port 0 means no listener, which lowers the count awaited below.
  listen_port_ = setup.listener ? free_tcp_port() : 0;
  discovery_port_ = free_udp_port();
  config_.name = "e2e-host";
  config_.mac_short = identity_.mac_short;
  config_.identity_path = identity_path_;
  config_.gateway = host::SocketAddress::v4(127, 0, 0, 1, setup.gateway_port);
  config_.allow_control = host::make_shared_flag(false);
  config_.key = crypto::Secret32(*key);
  config_.device_id = identity_.device_id;
  config_.bitrate_kbps = 5000;
  config_.listen_port = listen_port_;
  config_.discovery_port = discovery_port_;
  config_.require_v2 = setup.require_v2;
  config_.allow_legacy_relay = setup.allow_legacy_relay;
  config_.relay = setup.relay;
  config_.relay_bridge_setups = setup.relay_bridge_setups;
  config_.direct_bounds = setup.direct_bounds;
  config_.timing = setup.timing;

  state_ = host::HostState::create(config_.device_id, config_.bitrate_kbps, config_.allow_control,
                                   {}, setup.stranger_lines);
  state_->session_places().set_limit(setup.max_sessions);
  // The listener and the responder each count themselves in once bound.
  const int expected = listen_port_ == 0 ? 1 : 2;
  // The lambda copies listening_ instead of capturing `this`.
  auto count_in = [listening = listening_](std::uint16_t) { listening->fetch_add(1); };
  task_ =
      runtime_.spawn(host::host_main_future(config_, std::nullopt, state_, {count_in, count_in}));
  // A task that finished before binding everything ends the wait early, not only the 10 s limit.
  const bool up =
      eventually([&] { return listening_->load() == expected || task_.is_finished(); }, 10s);
  // The destructor does not run when the constructor throws, so the task is aborted here.
  if (!up || task_.is_finished()) {
    task_.abort();
    throw std::runtime_error("the host did not start listening");
  }
}

HostUnderTest::~HostUnderTest() {
  task_.abort();
  // The result is ignored: after 10 s the destructor returns even if the task has not finished.
  eventually([&] { return task_.is_finished(); }, 10s);
}

asio::ip::tcp::endpoint HostUnderTest::endpoint() const {
  return {asio::ip::address_v4::loopback(), listen_port_};
}

identity::HostIdentity HostUnderTest::load_identity() const {
  auto loaded = identity::HostIdentity::load(identity_path_);
  // A missing file and a failed read both throw.
  if (!loaded || !*loaded) throw std::runtime_error("host.json cannot be read");
  return **loaded;
}

void HostUnderTest::save_identity(const identity::HostIdentity& identity) const {
  if (auto saved = identity.save(identity_path_); !saved) {
    throw std::runtime_error("host.json: " + saved.error().chain());
  }
}

}  // namespace ov::testsupport
