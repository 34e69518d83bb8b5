/*
 * Reads or creates the machine identity, decodes its device key, and fills a HostConfig whose
 * fixed values suit the in-process host. The decoded key is copied into the configuration's
 * Secret32, and the temporary buffer is wiped straight after.
 */
#include "host/run/embed.h"

#include <fmt/format.h>

#include "identity/host_identity.h"
#include "identity/identity_file.h"

namespace ov::host {

Result<HostConfig> embedded_host_config(std::optional<SocketAddress> gateway,
                                        SharedFlag allow_control) {
  const auto path = identity::default_identity_path();
  auto loaded = identity::read_or_create_identity(path);
  // Both failures are passed on unchanged, with no context added.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // A newly created code is not shown here; the desktop application shows the identity.
  const identity::HostIdentity& identity = loaded->identity;
  auto key = identity.device_key();
  if (!key) return std::unexpected(std::move(key.error()));

  HostConfig config;
  config.name = fmt::format("host-{}", identity.device_id);
  config.mac_short = identity.mac_short;
  config.identity_path = path;
  config.relay = gateway.has_value();
  // The placeholder is stored only to give the field a value. It is not dialled, because relay is
  // false.
  config.gateway = gateway.value_or(gateway_placeholder());
  config.allow_control = std::move(allow_control);
  config.key = crypto::Secret32(*key);
  // Wiped after the copy, so the plain decoded key does not outlive this function.
  crypto::wipe(*key);
  config.device_id = identity.device_id;
  config.bitrate_kbps = 5000;
  config.listen_port = 43120;
  config.discovery_port = 43121;
  config.require_v2 = false;
  config.allow_legacy_relay = false;
  return config;
}

}  // namespace ov::host
