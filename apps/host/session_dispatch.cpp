/*
 * Reads the session id at the front of a Bridge payload, opens the sealed message with the key
 * held for that session, and acts on its kind. Text is echoed back sealed on the link's outbound
 * channel, and Bye removes the session's registration. Streaming, input and file kinds are dropped
 * with a not-served line, and kinds only a host sends are dropped with a warning. After the length
 * check, every failure is logged and reported as success, so only a payload under 4 bytes comes
 * back as an error.
 */
#include "host/session_dispatch.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <type_traits>
#include <variant>

#include "log/log.h"
#include "session/sealing.h"
#include "session/session_message.h"

namespace ov::host {

namespace {

using session::SessionMessage;

void answer_text(const HostState& state, const RegisteredKey& session, const std::string& text,
                 OutboundSender& link_outbound) {
  const auto log = ov::log::get("ov_host");
  // The received text is logged exactly as it arrived.
  log->info("会话 {} 文本: {}", session.key.session_id, text);
  // The echo carries this host's device id and the received text unchanged; it is sealed with the
  // same key that opened the request.
  SessionMessage reply = SessionMessage::Text{fmt::format("host-echo[{}]: {}", state.device_id(), text)};
  // A closed channel means the link is going away; the reply has nobody to go to.
  (void)link_outbound.send(session::seal_message(session.key, reply));
}

void end_by_peer(HostState& state, const RegisteredKey& session, const std::string& reason) {
  ov::log::get("ov_host")->info("会话 {} 对端结束：{}", session.key.session_id, reason);
  state.remove_session(session.registration);
}

/// Kinds the session runtime will serve (streaming, input, documents); until it is wired in,
/// they are dropped with a line saying so.
void not_served_yet(std::uint32_t session_id, std::string_view kind) {
  ov::log::get("ov_host")->warn("会话 {} 收到 {}，会话运行时尚未接入，忽略", session_id, kind);
}

void only_hosts_send(std::uint32_t session_id, std::string_view kind) {
  ov::log::get("ov_host")->warn("会话 {} 收到主控端不应发送的 {}，忽略", session_id, kind);
}

}  // namespace

// Reads a little-endian u32 from the first four bytes: bytes 01 00 00 00 give session 1, and 00 01
// 00 00 give 256. Nothing here checks the length, so the caller must supply at least four bytes.
std::uint32_t bridge_session_id(ByteView payload) {
  return static_cast<std::uint32_t>(payload[0]) | static_cast<std::uint32_t>(payload[1]) << 8 |
         static_cast<std::uint32_t>(payload[2]) << 16 | static_cast<std::uint32_t>(payload[3]) << 24;
}

std::expected<void, protocol::FrameError> dispatch_session_message(
    HostState& state, ByteView payload, OutboundSender& link_outbound) {
  // This check must come before bridge_session_id, which indexes four bytes without checking.
  if (payload.size() < 4) return std::unexpected(protocol::FrameError::truncated("raw"));
  const auto log = ov::log::get("ov_host");
  const std::uint32_t session_id = bridge_session_id(payload);

  std::optional<RegisteredKey> session = state.session_key(session_id);
  // An unknown id or a failed opening is only logged, so the link stays up.
  if (!session) {
    log->warn("Bridge 帧对应会话 {} 无密钥，丢弃", session_id);
    return {};
  }
  auto opened = session::open_message(session->key, payload);
  if (!opened) {
    log->warn("会话 {} Bridge 解密失败：{}", session_id, opened.error().display());
    return {};
  }
  // Sealed for another session number: not ours to look at.
  if (!opened->has_value()) return {};

  // The if-constexpr chain ends in a static_assert on the last kind, so a new SessionMessage
  // alternative fails to compile until it gets its own branch.
  std::visit(
      [&](const auto& message) {
        using M = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<M, SessionMessage::Text>) {
          answer_text(state, *session, message.text, link_outbound);
        } else if constexpr (std::is_same_v<M, SessionMessage::Bye>) {
          end_by_peer(state, *session, message.reason);
        } else if constexpr (std::is_same_v<M, SessionMessage::StreamStart>) {
          not_served_yet(session_id, "StreamStart");
        } else if constexpr (std::is_same_v<M, SessionMessage::StreamStop>) {
          not_served_yet(session_id, "StreamStop");
        } else if constexpr (std::is_same_v<M, SessionMessage::Input>) {
          not_served_yet(session_id, "Input");
        } else if constexpr (std::is_same_v<M, SessionMessage::File>) {
          not_served_yet(session_id, "File");
        } else if constexpr (std::is_same_v<M, SessionMessage::Video>) {
          only_hosts_send(session_id, "Video");
        } else if constexpr (std::is_same_v<M, SessionMessage::Stats>) {
          only_hosts_send(session_id, "Stats");
        } else if constexpr (std::is_same_v<M, SessionMessage::SessionGrant>) {
          only_hosts_send(session_id, "SessionGrant");
        } else {
          static_assert(std::is_same_v<M, SessionMessage::SessionRevoked>);
          only_hosts_send(session_id, "SessionRevoked");
        }
      },
      (*opened)->value);
  return {};
}

}  // namespace ov::host
