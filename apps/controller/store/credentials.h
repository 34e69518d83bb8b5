#pragma once
// How a connecting subcommand proves itself to one host: the host's access code, a session
// token the host granted earlier (saved in sessions.json), or a user token / the shared
// pass phrase; and the saving of a token that an access-code login earned.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "controller/connect/session_link.h"
#include "controller/store/session_store.h"
#include "crypto/credential.h"

namespace ov::controller {

/// The credential texts of the command line.
struct CredentialOptions {
  std::optional<std::string> password;    ///< --password: the host's access code
  std::optional<std::string> auth_token;  ///< --auth-token: a user token
  std::string token_pass;                 ///< --token-pass (always has a value)
};

/// The text presented to the host and what kind of credential it is.
struct CredentialChoice {
  std::string text;
  crypto::CredentialKind kind = crypto::CredentialKind::Legacy;
};

/// The session store of one subcommand and whether a granted token may be saved.
struct OpenedStore {
  SessionStore store;
  bool no_save = false;
};

/// Loads `sessions` (else default_sessions_path()); `no_session` sets the no-save flag.
/// Errors: those of SessionStore::load, unchanged.
[[nodiscard]] Result<OpenedStore> open_session_store(
    const std::optional<std::filesystem::path>& sessions, bool no_session);

/// First match wins: --password (Access); the device's saved token, exactly as stored
/// (Session), unless its key is all zeros; --auth-token (Legacy); --token-pass (Legacy).
CredentialChoice choose_credential(const OpenedStore& opened, const CredentialOptions& options,
                                   std::uint32_t device_id);

/// After an Access login without the no-save flag: takes the granted token out of `link`
/// (when there is one and it is not all zeros; a revoked session has none), stores it for
/// the device with no fingerprint, saves the file and prints "免密会话已保存：设备 {id}
/// （{path}）" to `out`. Otherwise does nothing.
/// Errors: the save's, unchanged (nothing printed then).
[[nodiscard]] Result<void> save_granted_session(OpenedStore& opened, std::uint32_t device_id,
                                                SessionLink& link, const CredentialChoice& choice,
                                                std::ostream& out);

/// The hint for a failed connection with a saved token: a new error (no causes) whose
/// message is `error`'s whole chain joined by ": ", then "\n提示：免密会话可能已失效
/// （被控端重启或访问码已更换），请用 --password <访问码> 重新验证".
Error session_hint_error(const Error& error);

/// session_hint_error(`error`) for a Session credential; `error` unchanged otherwise.
Error add_session_hint(const CredentialChoice& choice, Error error);

}  // namespace ov::controller
