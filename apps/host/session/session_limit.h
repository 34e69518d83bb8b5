#pragma once
// The handshakes' side of the session bound (state/session_places.h): a session takes its
// place once its credential is proved, before anything is granted; past the bound the
// handshake refuses with its usual refusal, and the host says so at most once a second.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/state/host_state.h"
#include "host/state/session_places.h"

namespace ov::host {

/// The reason a refused controller reads: "本机会话已满（最多 {} 个），请稍后再试".
std::string session_limit_message(const HostState& state);

/// A place for a session of `peer` (the controller's address, or the gateway's on a
/// bridge), or nullopt when every place is held; then warning
/// "会话数已达上限 {}，拒绝 {} 的新会话" (limit, peer) at most once a second, ending in
/// "（上一条以来另有 {} 个被拒）" when others were refused meanwhile.
[[nodiscard]] std::optional<SessionPlace> take_session_place(HostState& state,
                                                             std::string_view peer);

/// A handshake's result when it refused for the bound: "{refused}：会话已满" over the cause
/// "会话数已达上限".
Error session_limit_error(std::string_view refused);
/// Whether `error` is such a result: its line was written (throttled) where it happened, so
/// the connection's end is not logged again.
bool is_session_limit_error(const Error& error);

}  // namespace ov::host
