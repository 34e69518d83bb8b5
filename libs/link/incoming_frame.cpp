#include "link/incoming_frame.h"

#include <variant>

#include "link/link_error.h"
#include "log/log.h"
#include "protocol/frame_type.h"
#include "session/sealing.h"

namespace ov::link {

Result<std::optional<session::SessionMessage>> filter_incoming_frame(const session::SessionKey& key,
                                                                     TokenSlot& slot,
                                                                     protocol::Frame frame) {
  const auto log = ov::log::get("ov_controller");
  if (frame.frame_type != protocol::FrameType::Bridge) {
    log->info("等待 Bridge 期间收到 {}，跳过", protocol::frame_type_name(frame.frame_type));
    return std::nullopt;
  }
  auto opened = session::open_message(key, frame.payload);
  if (!opened) return std::unexpected(link_error(opened.error()));
  if (!*opened) return std::nullopt;  // another session's frame
  if (auto* grant = std::get_if<session::SessionMessage::SessionGrant>(&(*opened)->value)) {
    // No host grants all zeros; such a token would be a guessable credential if saved.
    if (crypto::is_zero(grant->token.bytes())) {
      log->warn("收到全零 session_token，丢弃");
      return std::nullopt;
    }
    log->info("收到免密会话凭证（session_token 已缓存）");
    slot = std::move(grant->token);
    return std::nullopt;
  }
  // The host has revoked this session and the token granted on it with it.
  if (std::holds_alternative<session::SessionMessage::SessionRevoked>((*opened)->value)) {
    slot.reset();
  }
  return std::move(*opened);
}

}  // namespace ov::link
