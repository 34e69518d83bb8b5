#pragma once
// The configuration of a command-line host run, from its options and the identity file:
// the first run creates host.json, `--password` writes a new long-lived code into it at
// every start, and `--device-id` renumbers it. Legacy mode (`--legacy-shared-token`)
// neither reads nor writes the file.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "crypto/secret.h"
#include "host/cli/cli_args.h"
#include "host/run/host_config.h"

namespace ov::host {

/// What a host run starts from.
struct RunConfig {
  HostConfig config;
  /// "{device_id}-{mac_short}"; the bare device id in legacy mode.
  std::string display_id;
  /// A note for the person at the console (first run, changed code, soft fingerprint);
  /// it may carry the access code in clear, so it is printed, never logged.
  std::optional<std::string> notice;
};

/// The identity file of `args`: `--config` as a path, else default_identity_path().
std::filesystem::path identity_file(const Args& args);

/// Builds the run configuration. Legacy mode: requires `--device-id` ("legacy 共享口令模式
/// 必须显式 --device-id"); the key is SHA-256 of the pass phrase's bytes. Identity mode:
/// loads host.json (creating and saving it on the first run), applies `--password` (new
/// code, epoch + 1, saved, at every start) and `--device-id` (saved when it differs); only a
/// start that creates or changes the file takes its lock (identity::LockedIdentityFile), one
/// that changes nothing reads it without waiting for other writers;
/// `--device-id` 0 is refused ("host.json 中 device_id 不能为 0") and so is a `--password`
/// that is no valid access code (identity::kInvalidAccessCodeText, the text the pipe road
/// gives), both before anything is written. Errors: loading, saving and decoding the
/// identity, unchanged.
[[nodiscard]] Result<RunConfig> build_host_config(const Args& args);

/// The HostConfig of `args` for `device_id` and `key`, without fingerprint or identity
/// path: name "host-{id}" unless `--name`, gateway `--gateway` or gateway_placeholder(), relay
/// exactly when `--gateway` is given without `--direct`, a new allow-control flag (false
/// with `--view-only`), ports, bitrate and switches from the options.
HostConfig make_host_config(const Args& args, std::uint32_t device_id, const crypto::Secret32& key);

/// The line a foreground host prints when it starts (with its line break).
std::string start_banner(const RunConfig& run);

}  // namespace ov::host
