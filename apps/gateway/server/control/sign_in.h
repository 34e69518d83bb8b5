#pragma once
// Sign-in on a control connection: LoginReq answered by LoginAck with a bearer token.
// Log target "ov_gateway".

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/bytes.h"
#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// Serves one LoginReq. A payload that does not decode: WARN "LoginReq 载荷解析失败: {}", no
/// answer. Without a store: LoginAck 4. Otherwise the state's sign-in throttle decides on the
/// source address and user name: while they are locked the try is refused unchecked (audit
/// row "login_fail" with "未校验", WARN "用户 {} 登录尝试过频（{}），未校验即拒绝", status 1
/// when the lock ends). Else the password is checked (`state->check_password`) on the blocking
/// pool behind the state's password gate: a user who signed in correctly from the same source
/// lately (`state->known_sign_ins`) first, then one who did from the same site, both ahead of
/// strangers and each in its turn among such users; a stranger in its network's turn, its
/// site's within it and its source's within that. A store error gives WARN
/// "登录校验异常: {}" and status 4; no match (unknown name, wrong password, disabled user alike)
/// the audit row "login_fail", WARN "用户 {} 登录 失败（口令错误或账号禁用，{}）" and status 1,
/// held back while the failure locks the pair. A match is first charged to the connection
/// (`charge`): refused (the connection was displaced meanwhile, or may not act for the user),
/// nothing is issued or answered. Then its user's rate of sign-ins decides (request_budget.h): past
/// it LoginAck 3 (BUSY) and no token. Else a new bearer token, the user keeping at most
/// `limits.tokens_per_user` (the oldest revoked; WARN "签发 token 失败: {}" and status 4 when none
/// can be issued), the audit row "login" with INFO "用户 {}({}) 登录成功（{}）" through the
/// principals' audit (a row and a line a period a user, the rest summed up), and status 0 with the
/// user id and the token. Answered 3 or 0, the user name (as sent) is known from the source and
/// from the site from then on; a failure changes nothing there. Failure rows and their warnings go
/// through the failure audit; the user name is escaped and cut (printable_peer_text) wherever it is
/// written. `observed_addr` is the peer's address as lines and rows show it, `source` what the
/// throttle and the failure audit count it under (admission::source_of), `site` its site
/// (admission::site_of), `network` the network above it (admission::network_of). The user id,
/// on a match that was charged.
asio::awaitable<std::optional<std::int64_t>> serve_login(Bytes payload,
                                                         std::shared_ptr<GatewayState> state,
                                                         ControlSender own,
                                                         std::string observed_addr,
                                                         std::string source, std::string site,
                                                         std::string network, ChargeUser charge);

}  // namespace ov::gateway
