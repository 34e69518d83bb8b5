#pragma once
// The configuration of the host that the desktop application runs inside its own process.

#include <optional>

#include "base/error.h"
#include "host/direct/socket_address.h"
#include "host/run/host_config.h"

namespace ov::host {

/// Builds the embedded host's configuration from the machine's identity file
/// (default_identity_path(), read without its lock; created under the lock when missing, its
/// new code discarded): name
/// "host-{device_id}", the identity's mac_short, device_id and long-term key, bitrate 5000,
/// ports 43120/43121, require_v2 and allow_legacy_relay off, relay on exactly when
/// `gateway` is given (else gateway_placeholder()), and `allow_control` as the
/// same object. Errors: those of loading or creating host.json and of decoding device_token
/// ("非法 hex 字符", ...), unchanged.
[[nodiscard]] Result<HostConfig> embedded_host_config(std::optional<SocketAddress> gateway,
                                                      SharedFlag allow_control);

}  // namespace ov::host
