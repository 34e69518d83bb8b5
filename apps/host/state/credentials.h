#pragma once
// Credential maintenance of a running host: the one-shot temporary code is replaced after
// use, a changed long-term credential is installed under its epoch (revoking older
// sessions and forgetting every session token), and host.json is re-read on request.
// Log target "ov_host". Codes and keys are never logged.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "host/state/host_state.h"
#include "identity/identity_file.h"

namespace ov::host {

/// The reason carried by SessionRevoked to every revoked session.
inline constexpr std::string_view kRevokeReason = "设备访问码已更新（host passwd），旧会话已终止";

/// After a controller proved the temporary code (HostState::claim_credential already took a
/// one-shot code out of use; before anything is granted): a one-shot code is spent only once
/// host.json no longer names it, so the login may be granted only on success. Without an
/// identity path or with host.json missing the temporary credential is disabled (success:
/// nothing can bring the code back); a reusable code (temp_one_shot false) stays (installed
/// again from the file; success); a one-shot code is replaced by a new 12-character one-shot
/// code living 7200 s, saved to host.json, and its digest installed (info
/// "临时密码已用完并换新（新码已落盘，长度 {}）"; success). The read and the save hold the identity
/// folder's lock (identity::LockedIdentityFile), waited for up to `lock_limit`.
/// Errors, with the file still naming the code: host.json unreadable (the temporary
/// credential disabled), or a failed save or a lock not had within its limit, which logs the
/// warning "临时密码轮换写盘失败：{:#}" (unless a replacement was owed already). Either way the
/// claimed code stays out of use for the run, also when a hot reload reads it from the file
/// again; after a failed save or lock its replacement is owed (HostState::
/// temp_replacement_due) for retry_temp_replacement.
/// Reads, writes and fsyncs host.json: the handshakes run it on the blocking pool, never on a
/// runtime worker.
[[nodiscard]] Result<void> rotate_temp_password(
    HostState& state, std::chrono::milliseconds lock_limit = identity::kIdentityLockLimit);

/// The owed replacement of a spent one-shot code, tried again (the identity watcher's ticks):
/// nothing when none is owed. While host.json still names the spent code it is replaced as
/// rotate_temp_password replaces it, with its info line once written; failing again logs
/// nothing and leaves it owed. A file that names another code, or none, settles the debt
/// without a write (the hot reload takes the other code up). Same locks and file work as
/// rotate_temp_password: run it on the blocking pool.
void retry_temp_replacement(HostState& state,
                            std::chrono::milliseconds lock_limit = identity::kIdentityLockLimit);

/// rotate_temp_password run on the runtime's blocking pool; its result once it is done.
asio::awaitable<Result<void>> rotate_temp_password_on_blocking_pool(
    std::shared_ptr<HostState> state);

/// Installs a long-term digest under `epoch`. Same epoch and digest as in force: false,
/// nothing changes or is logged. Otherwise the epoch and digest are replaced, every session
/// token is forgotten, and every session granted under a lower epoch gets a sealed
/// SessionRevoked(kRevokeReason), its revoke signal fired, and is removed; then the audit
/// line "[audit] credential reload: epoch {}→{}; {} session_token 作废; {} 活动会话已 revoke".
/// Returns true.
bool reload_credentials(HostState& state, const Bytes32& digest, std::uint64_t epoch);

/// Re-reads host.json at `path`: a missing file is ignored; a load error warns
/// "host.json 轮询加载失败（{}）：{}"; an undecodable device_token warns
/// "host.json token 解析失败，跳过本次热载" and changes nothing. Otherwise a changed epoch or
/// long-term digest goes through reload_credentials (info "host.json 热重载完成：epoch {}，
/// 长久凭据已更新"), and the temporary digest always follows the file's active temporary code.
/// A temporary code the file changed (not the state's own replacement, not its expiry)
/// forgets every session token as a new long-term code does (info "[audit] credential
/// reload: 临时访问码已更换; {} session_token 作废"). Holds HostState::lock_identity_file;
/// reads host.json: run it on the blocking pool.
void reload_host_json(const std::filesystem::path& path, HostState& state);

}  // namespace ov::host
