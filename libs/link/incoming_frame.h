#pragma once
// The rules for one frame received at the controlling end of a link: what a whole link and
// the read side of a divided one do with each frame before a message reaches their caller.

#include <optional>

#include "base/error.h"
#include "crypto/secret.h"
#include "protocol/frame.h"
#include "session/session_key.h"
#include "session/session_message.h"

namespace ov::link {

/// The slot for the session token of the last SessionGrant that arrived on a link.
using TokenSlot = std::optional<crypto::Secret32>;

/// What one received frame means. Bridge frames are opened with `key`: another session's
/// payload is a skip (nullopt) without a log line; a SessionGrant goes into `slot` (a skip,
/// info "收到免密会话凭证（session_token 已缓存）"), unless its token is all zeros (a skip
/// that leaves the slot alone, warn "收到全零 session_token，丢弃"); a SessionRevoked empties
/// `slot` (the revoked session's token never works again) and is returned; any other message
/// is returned. Other frame types are skipped with info "等待 Bridge 期间收到 {}，跳过". The
/// lines are the controlling end's, log target "ov_controller". Errors: link_error of
/// opening the payload.
[[nodiscard]] Result<std::optional<session::SessionMessage>> filter_incoming_frame(
    const session::SessionKey& key, TokenSlot& slot, protocol::Frame frame);

}  // namespace ov::link
