#pragma once
// The configuration of one host run, fixed for the run and shared by its tasks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "admission/connection_limits.h"
#include "crypto/secret.h"
#include "host/direct/socket_address.h"
#include "host/run/host_timing.h"

namespace ov::host {

/// The allow-control flag: one object shared by the configuration, HostState and (for the
/// embedded host) the desktop application, so a change reaches the next Input message.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

/// A new shared flag holding `value`.
SharedFlag make_shared_flag(bool value);

/// The gateway address a host without a gateway keeps in its configuration (never dialled,
/// since `relay` is off): 127.0.0.1:42117.
SocketAddress gateway_placeholder();

/// Relay bridges a host sets up at once by default: each ConnectRelay of the gateway opens
/// one, and one that has not finished its handshake has proved nothing yet.
inline constexpr std::size_t kRelayBridgeSetups = 32;

struct HostConfig {
  /// Device name, sent in every Register and shown in the registration line.
  std::string name;
  /// This host's short MAC fingerprint; the v2 handshake compares a claimed one with it.
  std::optional<std::string> mac_short;
  /// The identity file (host.json); absent when the host runs without one.
  std::optional<std::filesystem::path> identity_path;
  /// The relay gateway; read only when `relay` is set.
  SocketAddress gateway;
  /// True: remote keyboard and mouse input is injected. Never null in a usable config.
  SharedFlag allow_control;
  /// The credential key the run started with: sent in every Register; its SHA-256 is the
  /// first long-term digest. Never replaced during a run.
  crypto::Secret32 key;
  std::uint32_t device_id = 0;
  std::uint32_t bitrate_kbps = 0;
  /// TCP port of the direct listener; 0 means no listener.
  std::uint16_t listen_port = 0;
  /// UDP port of the discovery responder.
  std::uint16_t discovery_port = 0;
  /// Refuse the v1 handshake.
  bool require_v2 = false;
  /// Derive a legacy session key for each ConnectRelay (bridge sessions without handshake).
  bool allow_legacy_relay = false;
  /// Relay mode: keep a signalling connection to `gateway`.
  bool relay = false;
  /// Relay bridges being set up at once (connecting, attaching, in their handshake); a
  /// ConnectRelay beyond it is answered BUSY.
  std::size_t relay_bridge_setups = kRelayBridgeSetups;
  /// The direct listener's bounds (connections, unproven ones, by source); none: from the
  /// descriptor limit when the listener starts. Tests make them small.
  std::optional<admission::ConnectionBounds> direct_bounds = std::nullopt;
  /// Timers; tests shorten them.
  HostTiming timing;
};

}  // namespace ov::host
