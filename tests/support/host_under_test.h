#pragma once
// A real host run (host_main_future) for end-to-end tests: a fresh identity file in a
// temp folder, free loopback ports, shortened timers, and the run's HostState at hand so
// that a test can watch its sessions. The run is a task of the test's runtime.

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "host/run/host_config.h"
#include "host/run/host_timing.h"
#include "host/state/host_state.h"
#include "identity/host_identity.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

namespace ov::testsupport {

/// Timers short enough for tests, long enough for a loaded machine with sanitizers.
host::HostTiming fast_timing();

struct HostSetup {
  /// Relay mode towards 127.0.0.1:`gateway_port`.
  bool relay = false;
  std::uint16_t gateway_port = 0;
  bool require_v2 = false;
  bool allow_legacy_relay = false;
  /// A temporary code written into host.json before the run starts (one-shot or not).
  std::optional<std::string> temp_code;
  bool temp_one_shot = true;
  /// False: no direct listener (listen port 0).
  bool listener = true;
  /// The credential epoch written into host.json.
  std::uint32_t cred_epoch = 1;
  /// False: host.json is not written before the run starts (save_identity() does it later).
  bool write_identity = true;
  /// host.json in this folder (left after the run) instead of a fresh one of the host's own;
  /// a host.json already there is the run's identity as it stands (the code fields above are
  /// not applied), so that a second run on the folder is a restart of the first.
  std::optional<std::filesystem::path> identity_dir;
  host::HostTiming timing = fast_timing();
  /// Relay bridges being set up at once.
  std::size_t relay_bridge_setups = host::kRelayBridgeSetups;
  /// Sessions served at once (tests that load the host with more raise it).
  std::size_t max_sessions = host::kMaxSessions;
  /// The direct listener's bounds; none: from the descriptor limit.
  std::optional<admission::ConnectionBounds> direct_bounds = std::nullopt;
  /// What peers who proved nothing may make the host log, per kind.
  log::WriteBudget::Policy stranger_lines = {};
};

class HostUnderTest {
 public:
  /// Writes host.json, starts the run on `runtime` and waits until its direct listener
  /// and discovery responder report that they are bound (throws std::runtime_error when the
  /// run ends first or after 10 s).
  HostUnderTest(rt::Runtime& runtime, HostSetup setup = {});
  /// Aborts the run and waits for its end (sessions already accepted run on).
  ~HostUnderTest();
  HostUnderTest(const HostUnderTest&) = delete;
  HostUnderTest& operator=(const HostUnderTest&) = delete;

  std::uint32_t device_id() const { return identity_.device_id; }
  /// The long-lived access code in clear.
  const std::string& access_code() const { return access_code_; }
  const std::string& mac_short() const { return identity_.mac_short; }
  std::uint16_t listen_port() const { return listen_port_; }
  std::uint16_t discovery_port() const { return discovery_port_; }
  asio::ip::tcp::endpoint endpoint() const;
  const std::filesystem::path& identity_path() const { return identity_path_; }
  const std::shared_ptr<host::HostState>& state() const { return state_; }
  const host::HostConfig& config() const { return config_; }

  /// The identity the run was configured from (also when it is not on disk).
  const identity::HostIdentity& initial_identity() const { return identity_; }
  /// host.json as it is on disk now.
  identity::HostIdentity load_identity() const;
  /// Writes `identity` to host.json (the run's watcher picks it up).
  void save_identity(const identity::HostIdentity& identity) const;
  /// Whether the run task is still running.
  bool running() const { return !task_.is_finished(); }
  /// Aborts the run and returns at once, as a host stopped by a signal does before its close
  /// (host::close_host_run); the run unwinds meanwhile.
  void abort_run() { task_.abort(); }

 private:
  rt::Runtime& runtime_;
  TempDir dir_;
  std::filesystem::path identity_path_;
  identity::HostIdentity identity_;
  std::string access_code_;
  std::uint16_t listen_port_ = 0;
  std::uint16_t discovery_port_ = 0;
  host::HostConfig config_;
  std::shared_ptr<host::HostState> state_;
  /// Set by the run's listeners (on its threads) once they are bound.
  std::shared_ptr<std::atomic<int>> listening_ = std::make_shared<std::atomic<int>>(0);
  rt::Task<Result<void>> task_;
};

}  // namespace ov::testsupport
