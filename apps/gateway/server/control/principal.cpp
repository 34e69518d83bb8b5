/*
 * Resolves a presented 32-byte token to a principal. A store lookup of the bearer token runs
 * first, through on_store. The token is compared in constant time with the shared key only when
 * that lookup finds no live token, fails, or there is no store.
 */
#include "gateway/server/control/principal.h"

#include <fmt/format.h>

#include "crypto/secret.h"
#include "gateway/server/store_call.h"

namespace ov::gateway {

Principal bootstrap_admin() { return {"bootstrap-admin", 0, true}; }

asio::awaitable<Result<std::optional<Principal>>> resolve_principal(
    std::shared_ptr<GatewayState> state, Bytes32 token) {
  Result<std::optional<Principal>> found = std::nullopt;
  if (state->store) {
    auto lookup =
        [key = crypto::Secret32(token)](const Store& store) -> Result<std::optional<Principal>> {
      auto owner = store.token_owner(key.bytes());
      if (!owner) return std::unexpected(std::move(owner.error()));
      if (!*owner) return std::nullopt;
      const std::int64_t id = (*owner)->auth.user_id;
      std::string name = std::move((*owner)->name).value_or(fmt::format("user-{}", id));
      return Principal{std::move(name), id, (*owner)->auth.role == "admin"};
    };
    found = co_await on_store(state, std::move(lookup));
    if (found && *found) {
      crypto::wipe(token);
      co_return found;
    }
  }
  // Reached on a store miss, a store error or no store at all. A shared-key match overrides even a
  // store error; otherwise found goes back unchanged, as nullopt or the store's error. The token
  // is wiped on every path first.
  const bool admin = crypto::ct_equal(token, state->shared_key.bytes());
  crypto::wipe(token);
  if (admin) co_return bootstrap_admin();
  // No principal, or a store that could not say whether there is one.
  co_return found;
}

}  // namespace ov::gateway
