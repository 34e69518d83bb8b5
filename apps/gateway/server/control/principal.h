#pragma once
// Who a presented 32-byte token names: a store user by bearer token, else the built-in
// administrator by the pass phrase's key.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// The principal of `token`. With a store, a live bearer token names its user ("user-{id}"
/// when the name cannot be read; an administrator only when the role is exactly "admin");
/// it is tried first. Otherwise a token equal to `shared_key` names "bootstrap-admin" (user
/// id 0, administrator), also when the store cannot be read: that key needs no store, and a
/// bearer token equal to it is as likely as a guessed key. Else none (an unknown, revoked or
/// expired token). Errors: the store's, when it cannot tell whether the token is a live
/// bearer token; the caller must not take that for none.
asio::awaitable<Result<std::optional<Principal>>> resolve_principal(
    std::shared_ptr<GatewayState> state, Bytes32 token);

/// The built-in administrator.
Principal bootstrap_admin();

}  // namespace ov::gateway
