#include "host/session/accept_hello_v1.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "crypto/hash.h"
#include "crypto/kdf.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"
#include "host/session/link_session.h"
#include "host/session/session_limit.h"
#include "host/session/stranger_warnings.h"
#include "host/state/credentials.h"
#include "link/link_error.h"
#include "link/link_io.h"
#include "log/log.h"
#include "protocol/ack_status.h"
#include "protocol/handshake_payloads.h"
#include "session/sealing.h"
#include "session/session_message.h"

namespace ov::host {

namespace {

using protocol::DirectHello;
using protocol::DirectHelloAck;

/// Which of the host's credentials `key` is, in the order long-term, temporary, session
/// token. The long-term check uses the digest in force now, not the key the run started
/// with, so a changed code takes effect at once; a one-shot temporary code is taken out of
/// use in the same step (only one login can get it).
CredentialKind classify(HostState& state, const DirectHello& hello, const std::string& peer,
                        StrangerWarnings& strangers) {
  const auto log = ov::log::get("ov_host");
  Bytes32 digest = crypto::sha256(ByteView(hello.credential_key));
  const CredentialKind out = state.claim_credential(digest);
  crypto::wipe(digest);
  switch (out) {
    case CredentialKind::LongTerm: log->info("直连 v1 握手（{}）：长久密码验证通过", peer); break;
    case CredentialKind::Temporary: log->info("直连 v1 握手（{}）：临时密码验证通过", peer); break;
    case CredentialKind::SessionToken:
      log->info("直连 v1 握手（{}）：免密会话验证通过（session 表命中）", peer);
      break;
    case CredentialKind::None:
      strangers.warn("直连 v1 握手拒绝（{}）：凭据无效（长久/临时/session 均未命中）", peer);
      break;
  }
  return out;
}

protocol::Frame refusal_frame() {
  DirectHelloAck ack{.status = protocol::status_byte(protocol::AckStatus::PermDenied),
                     .session_id = 0,
                     .pubkey = std::nullopt};
  return protocol::make_frame(ack);
}

/// Writes the refusing DirectHelloAck; the result is "直连 v1 握手被拒绝（{}）", or the
/// write's error. `write_half` must outlive the awaitable.
asio::awaitable<Result<void>> refuse_hello_v1(link::WriteHalf* write_half, std::string peer) {
  protocol::Frame refusal = refusal_frame();
  auto written = co_await link::send_frame(write_half, std::move(refusal));
  if (!written) co_return written;
  co_return std::unexpected(link::peer_error(fmt::format("直连 v1 握手被拒绝（{}）", peer)));
}

}  // namespace

asio::awaitable<Result<void>> accept_hello_v1(SocketAddress peer_address,
                                              std::unique_ptr<link::WriteHalf> write_half,
                                              std::shared_ptr<const HostConfig> config,
                                              std::shared_ptr<HostState> state,
                                              std::string_view label,
                                              std::unique_ptr<link::ReadHalf> read_half,
                                              Bytes first_payload, std::uint32_t session_id) {
  const auto log = ov::log::get("ov_host");
  const std::string peer = peer_address.to_string();
  // Until its key has matched, the peer is anyone: its refusals are bounded in total.
  // Held here: `state` may be handed on before the last warning.
  const std::shared_ptr<StrangerWarnings> stranger_lines = state->stranger_warnings();
  StrangerWarnings& strangers = *stranger_lines;

  // The payload carries the credential key in clear: wipe both copies once they are read.
  auto hello = DirectHello::decode(first_payload);
  crypto::wipe(first_payload);
  if (!hello) co_return std::unexpected(link::link_error(hello.error()));

  // Agreed before the credential is looked at, so that a refused key leaves nothing behind
  // (no one-shot code claimed, no token issued).
  crypto::KeyPair ephemeral = crypto::generate_keypair();
  auto shared = crypto::x25519_shared(ephemeral.secret.bytes(), hello->pubkey);
  ephemeral.secret = crypto::Secret32();
  if (!shared) {
    crypto::wipe(hello->credential_key);
    strangers.warn("直连 v1 握手拒绝（{}）：controller 公钥为低阶点（共享密钥全零）", peer);
    co_return co_await refuse_hello_v1(write_half.get(), peer);
  }
  const session::SessionKey key{crypto::derive_key(shared->bytes(), label), session_id};
  *shared = crypto::Secret32();

  const std::uint64_t epoch = state->cred_epoch();
  const std::uint64_t token_generation = state->token_generation();
  CredentialKind credential = CredentialKind::None;
  std::optional<SessionPlace> place;
  bool full = false;
  if (hello->target_id != config->device_id) {
    strangers.warn("直连 v1 握手拒绝（{}）：target_id={} 非本机 {}", peer, hello->target_id,
                   config->device_id);
  } else {
    // Past the session bound the credential is not looked at: no one-shot code is spent,
    // and the refusal is the same six bytes whatever the key. A key that opens nothing
    // gives its place back at once.
    place = take_session_place(*state, peer);
    full = !place;
    if (place) credential = classify(*state, *hello, peer, strangers);
    if (credential == CredentialKind::None) place.reset();
  }
  crypto::wipe(hello->credential_key);

  if (full) {
    protocol::Frame refusal = refusal_frame();
    auto written = co_await link::send_frame(write_half.get(), std::move(refusal));
    if (!written) co_return written;
    co_return std::unexpected(session_limit_error(fmt::format("直连 v1 握手被拒绝（{}）", peer)));
  }
  if (credential == CredentialKind::None)
    co_return co_await refuse_hello_v1(write_half.get(), peer);

  // A one-shot code is spent only once host.json names its replacement: granted on a code
  // the file still holds, it would open a session again after a restart.
  if (credential == CredentialKind::Temporary) {
    if (auto renewed = co_await rotate_temp_password_on_blocking_pool(state); !renewed) {
      log->warn("直连 v1 握手拒绝（{}）：临时密码的新码未能写入 host.json，本次不予接受：{}", peer,
                renewed.error().chain());
      place.reset();
      co_return co_await refuse_hello_v1(write_half.get(), peer);
    }
  }
  std::optional<crypto::Secret32> token;
  if (credential != CredentialKind::SessionToken) {
    token.emplace(state->issue_session_token(token_generation));
  }

  // Registered before the answer is queued (the writer sends nothing until this task
  // yields, so the wire order is unchanged): a credential reload that lands after the check
  // above shows in the registration's epoch and is refused here instead of being missed.
  auto executor = co_await asio::this_coro::executor;
  LinkSession link =
      LinkSession::open(executor, state, std::move(write_half), key, std::move(*place));
  if (state->grant_epoch(session_id) != epoch) {
    log->warn("直连 v1 握手拒绝（{}）：握手期间凭据已更新", peer);
    link.remove();
    (void)link.queue(refusal_frame());
    co_await link.close(config->timing.writer_drain);
    co_return std::unexpected(link::peer_error(fmt::format("直连 v1 握手被拒绝（{}）", peer)));
  }

  read_half->end_handshake();
  DirectHelloAck ack{.status = 0, .session_id = session_id, .pubkey = ephemeral.public_key};
  if (auto queued = link.queue(protocol::make_frame(ack)); !queued) co_return queued;
  log->info("直连 v1 会话 {} 握手完成（{}）", session_id, peer);

  if (token) {
    session::SessionMessage grant = session::SessionMessage::SessionGrant{std::move(*token)};
    if (auto queued = link.queue(session::seal_message(key, grant)); !queued) co_return queued;
    log->info("直连会话 {} 已下发 session_token（{}）", session_id, peer);
  }

  co_return co_await link.serve(peer_address, read_half.get(), config->timing,
                                fmt::format("直连 v1 会话 {} 结束（{}）", session_id, peer));
}

}  // namespace ov::host
