#pragma once
// This machine's host identity as the main page shows and changes it: the identity file
// (host.json) is read, created on first use, and its access codes renewed. Running hosts
// watch the file themselves; nothing is sent to them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/app/command.h"
#include "identity/host_identity.h"

namespace ov::desktop {

class CommandTable;

/// The answer of the identity commands: display_id, device_id, mac_short, access_code,
/// temp_access_code, temp_expires_at, temp_one_shot, cred_epoch, config_path, created,
/// temp_renew_error in this order. The temporary code (and its expiry) only while it is
/// active at `now`. `temp_renew_error` (text or null): why the active one-shot code could not
/// be replaced after its use; a host accepts such a code only once its replacement is on
/// file, so the code opens nothing while this stands.
Json local_identity_json(const identity::HostIdentity& record, const std::filesystem::path& path,
                         bool created, std::int64_t now,
                         std::optional<std::string> temp_renew_error = std::nullopt);

// The bodies, on the identity file at `path`. They block on the file; the commands run them
// on the blocking pool. Each holds the file's lock (identity::LockedIdentityFile) from its
// read to its write, so no other writer, here or in another process, loses its change to
// them; a lock not had in time is the error "本机身份读取失败：…" and nothing is written.

/// Reads (or creates) the identity and renews a temporary code that is not active; an active
/// one-shot code is answered with temp_renew_error when host.json could not take its
/// replacement now.
CommandResult local_identity_at(const std::filesystem::path& path);
/// Replaces the temporary code; "请先初始化本机身份" without an identity file.
CommandResult refresh_temp_password_at(const std::filesystem::path& path);
/// Sets `password` (none or empty: a generated code) as the long-lived code, or creates the
/// identity with it. A given code must have the access-code form either way.
CommandResult reset_local_password_at(const std::filesystem::path& path,
                                      std::optional<std::string> password);

asio::awaitable<CommandResult> local_identity_command(CommandContext ctx, Json args);
asio::awaitable<CommandResult> refresh_temp_password_command(CommandContext ctx, Json args);
asio::awaitable<CommandResult> reset_local_password_command(CommandContext ctx, Json args);

/// Registers local_identity, refresh_temp_password and reset_local_password.
void register_identity_commands(CommandTable& table);

}  // namespace ov::desktop
