#include "host/state/credentials.h"

#include <fmt/format.h>

#include "crypto/hash.h"
#include "crypto/secret.h"
#include "identity/host_identity.h"
#include "identity/identity_file.h"
#include "log/log.h"
#include "runtime/blocking.h"

namespace ov::host {

namespace {

const auto& host_log() {
  static const auto logger = log::get("ov_host");
  return logger;
}

/// SHA-256 of the identity's live temporary key, or none.
std::optional<Bytes32> temp_digest_of(const identity::HostIdentity& identity) {
  auto key = identity.active_temp_key();
  if (!key) return std::nullopt;
  const Bytes32 digest = crypto::sha256(*key);
  crypto::wipe(*key);
  return digest;
}

/// A replacement that could not be written: the used code stays spent (HostState::
/// set_temp_digest), as the file may still name it, and its replacement is owed. Gives back
/// `error` for the login that is refused for it.
Error replacement_failed(HostState& state, Error error) {
  if (state.owe_temp_replacement()) {
    host_log()->warn("临时密码轮换写盘失败：{}", error.chain());
  }
  state.set_temp_digest(std::nullopt);
  return error;
}

/// What follows a used temporary code, with `current` read from the locked `file`: a code
/// the file marks reusable stays, a one-shot code is replaced by a new one on file. An error
/// when the file still names the used code.
Result<void> replace_used_code(HostState& state, const identity::LockedIdentityFile& file,
                               const identity::HostIdentity& current) {
  if (!current.temp_one_shot) {
    // The file says the code stays usable: whatever the state took it for, it is not spent.
    state.forget_spent_temp();
    state.set_temp_digest(temp_digest_of(current), false);
    state.note_temp_on_file(temp_code_on_file(current));
    return {};
  }

  auto change = current.with_temp_code(std::nullopt, std::nullopt, true);
  const std::size_t length = change.temp_code.size();
  crypto::wipe(
      std::span(reinterpret_cast<std::uint8_t*>(change.temp_code.data()), change.temp_code.size()));
  if (auto saved = file.save(change.identity); !saved) {
    return std::unexpected(replacement_failed(state, std::move(saved.error())));
  }
  state.set_temp_digest(temp_digest_of(change.identity));
  // The state's own replacement, not a change made behind its back: tokens stay.
  state.note_temp_on_file(temp_code_on_file(change.identity));
  host_log()->info("临时密码已用完并换新（新码已落盘，长度 {}）", length);
  return {};
}

}  // namespace

Result<void> rotate_temp_password(HostState& state, std::chrono::milliseconds lock_limit) {
  const auto file_lock = state.lock_identity_file();
  const auto path = state.identity_path();
  if (!path) {
    state.set_temp_digest(std::nullopt);
    return {};
  }
  // Held from the read to the rename: a code another process sets meanwhile (`host passwd`,
  // the application) is never written over with this older copy.
  auto file = identity::LockedIdentityFile::lock(*path, lock_limit);
  if (!file) return std::unexpected(replacement_failed(state, std::move(file.error())));
  auto loaded = file->load();
  if (!loaded || !loaded->has_value()) {
    state.set_temp_digest(std::nullopt);
    // A file that is gone cannot bring the code back; one that cannot be read may.
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return {};
  }
  return replace_used_code(state, *file, **loaded);
}

void retry_temp_replacement(HostState& state, std::chrono::milliseconds lock_limit) {
  const auto file_lock = state.lock_identity_file();
  if (!state.temp_replacement_due()) return;
  const auto path = state.identity_path();
  if (!path) {
    state.settle_temp_replacement();
    return;
  }
  // Failing again is no news: the first failure was said, and the next tick tries again.
  auto file = identity::LockedIdentityFile::lock(*path, lock_limit);
  if (!file) return;
  auto loaded = file->load();
  if (!loaded) return;
  if (!loaded->has_value() || !state.is_spent_temp(temp_code_on_file(**loaded))) {
    // Another writer replaced the code (the next reload installs it) or removed the file:
    // nothing is left to replace, and nothing is written over their change.
    state.settle_temp_replacement();
    return;
  }
  (void)replace_used_code(state, *file, **loaded);
}

asio::awaitable<Result<void>> rotate_temp_password_on_blocking_pool(
    std::shared_ptr<HostState> state) {
  // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
  auto rotate = [state] { return rotate_temp_password(*state); };
  co_return co_await rt::spawn_blocking(std::move(rotate));
}

bool reload_credentials(HostState& state, const Bytes32& digest, std::uint64_t epoch) {
  const std::uint64_t old_epoch = state.cred_epoch();
  if (old_epoch == epoch && state.is_long_term_key(digest)) return false;

  state.set_long_term_key(digest, epoch);
  const std::size_t tokens = state.session_token_count();
  state.clear_session_tokens();

  const auto revoked = state.sessions_before_epoch(epoch);
  for (const auto& registration : revoked) {
    const bool queued = state.revoke_session(registration, kRevokeReason);
    state.remove_session(registration);
    if (queued) {
      host_log()->info("会话 {} 已下发 SessionRevoked：{}", registration.session_id, kRevokeReason);
    }
  }
  host_log()->info(
      "[audit] credential reload: epoch {}→{}; {} session_token 作废; {} 活动会话已 revoke",
      old_epoch, epoch, tokens, revoked.size());
  return true;
}

void reload_host_json(const std::filesystem::path& path, HostState& state) {
  const auto file_lock = state.lock_identity_file();
  auto loaded = identity::HostIdentity::load(path);
  if (!loaded) {
    host_log()->warn("host.json 轮询加载失败（{}）：{}", path.string(), loaded.error().display());
    return;
  }
  if (!loaded->has_value()) return;
  const identity::HostIdentity& file = **loaded;

  auto key = file.device_key();
  if (!key) {
    host_log()->warn("host.json token 解析失败，跳过本次热载");
    return;
  }
  const Bytes32 digest = crypto::sha256(*key);
  crypto::wipe(*key);

  bool tokens_forgotten = false;
  if (state.cred_epoch() != file.cred_epoch || !state.is_long_term_key(digest)) {
    if (reload_credentials(state, digest, file.cred_epoch)) {
      tokens_forgotten = true;
      host_log()->info("host.json 热重载完成：epoch {}，长久凭据已更新", file.cred_epoch);
    }
  }
  state.set_temp_digest(temp_digest_of(file), file.temp_one_shot);
  // A temporary code changed in the file (not by its own expiry or by the state's
  // replacement) ends the tokens granted before, as a new long-term code does; the digest
  // goes in first, so a login that checked the old code holds a token of the old generation.
  if (state.note_temp_on_file(temp_code_on_file(file)) && !tokens_forgotten) {
    const std::size_t tokens = state.session_token_count();
    state.clear_session_tokens();
    host_log()->info("[audit] credential reload: 临时访问码已更换; {} session_token 作废", tokens);
  }
}

}  // namespace ov::host
