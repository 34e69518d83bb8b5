/*
 * Chooses which credential text a connecting subcommand presents, saves a session token granted
 * after an access-code login, and adds a hint to errors met while using a saved token. The store
 * is opened once per subcommand, and its no-save flag decides whether save_granted_session writes
 * anything.
 */
#include "controller/store/credentials.h"

#include <fmt/format.h>

#include "controller/cli/console_line.h"
#include "crypto/secret.h"

namespace ov::controller {
namespace {

/// A saved token whose key is all zeros is never presented: no host grants one, and it
/// would be the first credential anyone tries.
bool usable_token(const SessionEntry& entry) {
  // The derived key is a secret copy, so it is wiped before the answer is returned.
  Bytes32 key = crypto::key_from_text(entry.token);
  const bool zero = crypto::is_zero(key);
  crypto::wipe(key);
  return !zero;
}

}  // namespace

Result<OpenedStore> open_session_store(const std::optional<std::filesystem::path>& sessions,
                                       bool no_session) {
  auto store = SessionStore::load(sessions.value_or(default_sessions_path()));
  if (!store) return std::unexpected(std::move(store.error()));
  return OpenedStore{std::move(*store), no_session};
}

CredentialChoice choose_credential(const OpenedStore& opened, const CredentialOptions& options,
                                   std::uint32_t device_id) {
  using crypto::CredentialKind;
  if (options.password) return {*options.password, CredentialKind::Access};
  // A saved token is used only when --password is absent, and then it wins over --auth-token and
  // --token-pass.
  if (const SessionEntry* saved = opened.store.find(device_id); saved && usable_token(*saved)) {
    return {saved->token, CredentialKind::Session};
  }
  if (options.auth_token) return {*options.auth_token, CredentialKind::Legacy};
  return {options.token_pass, CredentialKind::Legacy};
}

Result<void> save_granted_session(OpenedStore& opened, std::uint32_t device_id, SessionLink& link,
                                  const CredentialChoice& choice, std::ostream& out) {
  if (opened.no_save || choice.kind != crypto::CredentialKind::Access) return {};
  // Moving out of the optional need not leave it empty, so the slot is reset to make sure the link
  // no longer holds the token.
  link::TokenSlot token = std::move(link.token_slot());
  link.token_slot().reset();
  if (!token || crypto::is_zero(token->bytes())) return {};
  opened.store.put(device_id, token->bytes(), std::nullopt);
  if (auto saved = opened.store.save(); !saved) return saved;
  // A store without a path prints an empty path.
  const std::string path = opened.store.path() ? opened.store.path()->string() : std::string();
  print_line(out, fmt::format("免密会话已保存：设备 {}（{}）", device_id, path));
  return {};
}

Error session_hint_error(const Error& error) {
  // The chain is flattened into one message, and the original fault is kept.
  return Error(error.chain(": ") +
                   "\n提示：免密会话可能已失效（被控端重启或访问码已更换），请用 --password "
                   "<访问码> 重新验证",
               error.fault());
}

Error add_session_hint(const CredentialChoice& choice, Error error) {
  if (choice.kind == crypto::CredentialKind::Session) return session_hint_error(error);
  return error;
}

}  // namespace ov::controller
