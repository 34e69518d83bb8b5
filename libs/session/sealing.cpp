#include "session/sealing.h"

#include <array>

#include "crypto/seal.h"

namespace ov::session {
namespace {

constexpr std::size_t kSessionIdLen = 4;

// A Video message's data is decrypted straight into the buffer the message keeps,
// instead of decrypting the whole message and copying the data out. Anything that is
// not a well-formed Video takes the general path, which reports the exact error.
std::optional<SessionMessage> open_video(const crypto::VerifiedBox& box) {
  if (box.size() < kVideoHeaderLen) return std::nullopt;
  std::array<std::uint8_t, kVideoHeaderLen> header;
  box.decrypt(0, header);
  protocol::Reader in(header);
  const bool is_video = in.u8().value_or(0) == static_cast<std::uint8_t>(MessageCode::Video);
  SessionMessage::Video video;
  video.keyframe = in.u8().value_or(0) == 1;
  video.timestamp = in.u64().value_or(0);
  const std::uint32_t len = in.u32().value_or(0);
  // Another message's first bytes may be part of a session token.
  crypto::wipe(header);
  if (!is_video || len != box.size() - kVideoHeaderLen) return std::nullopt;
  video.data.resize(len);
  box.decrypt(kVideoHeaderLen, video.data);
  return SessionMessage(std::move(video));
}

}  // namespace

protocol::Frame seal_message(const SessionKey& key, const SessionMessage& message) {
  static constexpr std::array<std::uint8_t, crypto::aead::kTagLen> kRoom{};
  protocol::Writer out(kSessionIdLen + crypto::kSealOverhead + message.size_hint());
  out.u32(key.session_id);
  out.raw(ByteView(kRoom).first(crypto::aead::kNonceLen));
  message.write(out);
  out.raw(kRoom);
  Bytes payload = std::move(out).take();
  crypto::seal_in_place(key.key.bytes(), std::span(payload).subspan(kSessionIdLen));
  return protocol::Frame{protocol::FrameType::Bridge, std::move(payload)};
}

std::expected<std::optional<SessionMessage>, SessionError> open_message(const SessionKey& key,
                                                                        ByteView payload) {
  protocol::Reader in(payload);
  auto session_id = in.u32();
  if (!session_id) return std::unexpected(session_id.error());
  if (*session_id != key.session_id) return std::nullopt;

  auto box = crypto::VerifiedBox::open(key.key.bytes(), in.rest());
  if (!box) return std::unexpected(box.error());

  if (auto video = open_video(*box)) return video;

  Bytes plain(box->size());
  box->decrypt(0, plain);
  auto message = SessionMessage::decode(plain);
  // Small messages may hold a session token: leave no plaintext behind.
  crypto::wipe(plain);
  if (!message) return std::unexpected(message.error());
  return std::optional<SessionMessage>(std::move(*message));
}

}  // namespace ov::session
