#pragma once
// The hosts of the heartbeats scenario, in a process of their own (the program again, run with
// kHeartbeatHostsMode): the gateway's process and theirs each hold one end of every
// connection, where one process could not hold both ends of 10,000 within its descriptors.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace ov::bench {

inline constexpr int kHostsPerAddress = 10;
inline constexpr std::uint32_t kFirstHostDevice = 700000;

/// The argument that runs the hosts' process instead of the scenarios.
inline constexpr std::string_view kHeartbeatHostsMode = "heartbeat-hosts";

/// The address of the `n`th ten hosts, each in a /24 of its own: 127.10.0.1, 127.10.1.1, …
std::string host_address(int n);

/// The credential key host device `device` registers with.
Bytes32 host_device_key(std::uint32_t device);

/// The hosts' process. `args`: the gateway's port on 127.0.0.1, the window in seconds, then
/// "ADDRESSES:PERIOD_MS" for each group of hosts (ten an address, addresses and devices
/// numbered on from the group before). Registers every host (their device rows must hold
/// their keys), prints "registered N of M in S s", beats; 5 s later prints "window started"
/// and, the window later, "window ended: sent S unsent U closed C late_ms L" (beats sent and
/// not sent in the window, connections the gateway ended, the latest a beat left after its
/// time); then beats on until it is ended. 2 for arguments it cannot read.
int heartbeat_hosts(const std::vector<std::string>& args);

}  // namespace ov::bench
