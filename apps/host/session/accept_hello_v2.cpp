#include "host/session/accept_hello_v2.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/peer_text.h"
#include "crypto/kdf.h"
#include "crypto/proof.h"
#include "crypto/random.h"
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

using protocol::AuthProof;
using protocol::DirectHelloV2;
using protocol::HelloV2Ack;
using protocol::HelloV2Done;

constexpr std::string_view kBadCredential = "凭据无效（访问码或免密会话均未命中）";

struct Refusal {
  std::string message;  ///< sent in HelloV2Ack
  std::string error;    ///< the handshake's result
};

/// The first failed claim of a DirectHelloV2, in the order version, target, fingerprint.
std::optional<Refusal> check_claims(const DirectHelloV2& hello, const HostConfig& config,
                                    const std::string& peer, StrangerWarnings& strangers) {
  if (hello.version != 2) {
    strangers.warn("直连 v2（{}）：版本 {} 不支持", peer, hello.version);
    return Refusal{fmt::format("握手版本 {} 不支持（本机仅 v{}）", hello.version, 2),
                   fmt::format("直连 v2 拒绝（{}）：版本不支持", peer)};
  }
  if (hello.target_id != config.device_id) {
    strangers.warn("直连 v2 拒绝（{}）：target_id={} 非本机 {}", peer, hello.target_id,
                   config.device_id);
    return Refusal{fmt::format("目标设备不符：期望 {}，本机 {}（可能连错机器）", hello.target_id,
                               config.device_id),
                   fmt::format("直连 v2 拒绝（{}）：target_id 不符", peer)};
  }
  if (hello.fp) {
    if (!config.mac_short) {
      strangers.warn("直连 v2（{}）：controller 声明指纹 {}，本机未配置 mac_short，跳过比对", peer,
                     printable_peer_text(*hello.fp));
    } else if (*hello.fp != *config.mac_short) {
      strangers.warn("直连 v2 拒绝（{}）：指纹期望 {} ≠ 本机 {}", peer,
                     printable_peer_text(*hello.fp), *config.mac_short);
      return Refusal{fmt::format("指纹不符：期望 {}，本机 {}（可能连错机器或遭遇冒名 host）",
                                 *hello.fp, *config.mac_short),
                     fmt::format("直连 v2 拒绝（{}）：指纹不符", peer)};
    }
  }
  return std::nullopt;
}

/// Answers a credential that opened nothing (or a one-shot code another login took first)
/// with HelloV2Done status 1; the handshake's result. `write_half` must outlive the awaitable.
asio::awaitable<Result<void>> refuse_credential(link::WriteHalf* write_half, std::string peer) {
  HelloV2Done done{.status = protocol::status_byte(protocol::AckStatus::PermDenied),
                   .message = std::string(kBadCredential)};
  protocol::Frame refusal_frame = protocol::make_frame(done);
  auto written = co_await link::send_frame(write_half, std::move(refusal_frame));
  if (!written) co_return written;
  co_return std::unexpected(link::peer_error(fmt::format("直连 v2 拒绝（{}）：凭据无效", peer)));
}

/// Answers a proved credential with HelloV2Done status 1 and `message` when the host serves
/// all the sessions it may; the handshake's result. `write_half` must outlive the awaitable.
asio::awaitable<Result<void>> refuse_session_limit(link::WriteHalf* write_half, std::string message,
                                                   std::string peer) {
  HelloV2Done done{.status = protocol::status_byte(protocol::AckStatus::PermDenied),
                   .message = std::move(message)};
  protocol::Frame refusal_frame = protocol::make_frame(done);
  auto written = co_await link::send_frame(write_half, std::move(refusal_frame));
  if (!written) co_return written;
  co_return std::unexpected(session_limit_error(fmt::format("直连 v2 拒绝（{}）", peer)));
}

/// Writes the refusing HelloV2Ack (no key, no nonce, the refusal's message); the result
/// is the refusal's error, or the write's. `write_half` must outlive the awaitable.
asio::awaitable<Result<void>> refuse_hello_v2(link::WriteHalf* write_half, Refusal refusal) {
  HelloV2Ack ack{.status = protocol::status_byte(protocol::AckStatus::PermDenied),
                 .session_id = 0,
                 .pubkey = std::nullopt,
                 .nonce = std::nullopt,
                 .message = std::move(refusal.message)};
  protocol::Frame frame = protocol::make_frame(ack);
  auto written = co_await link::send_frame(write_half, std::move(frame));
  if (!written) co_return written;
  co_return std::unexpected(link::peer_error(std::move(refusal.error)));
}

std::string_view credential_name(bool access_code, bool temporary) {
  if (temporary) return "临时密码";
  if (access_code) return "长久密码";
  return "免密会话型";
}

}  // namespace

asio::awaitable<Result<void>> accept_hello_v2(SocketAddress peer_address,
                                              std::unique_ptr<link::WriteHalf> write_half,
                                              std::shared_ptr<const HostConfig> config,
                                              std::shared_ptr<HostState> state,
                                              std::string_view label,
                                              std::unique_ptr<link::ReadHalf> read_half,
                                              Bytes first_payload, std::uint32_t session_id) {
  const auto log = ov::log::get("ov_host");
  const std::string peer = peer_address.to_string();

  // Until its proof has opened a credential, the peer is anyone: its refusals are bounded in
  // total.
  // Held here: `state` may be handed on before the last warning.
  const std::shared_ptr<StrangerWarnings> stranger_lines = state->stranger_warnings();
  StrangerWarnings& strangers = *stranger_lines;

  auto hello = DirectHelloV2::decode(first_payload);
  if (!hello) co_return std::unexpected(link::link_error(hello.error()));

  if (auto refusal = check_claims(*hello, *config, peer, strangers)) {
    co_return co_await refuse_hello_v2(write_half.get(), std::move(*refusal));
  }

  crypto::KeyPair ephemeral = crypto::generate_keypair();
  const Bytes32 host_nonce = crypto::random_32();
  auto agreed = crypto::x25519_shared(ephemeral.secret.bytes(), hello->pubkey);
  ephemeral.secret = crypto::Secret32();
  if (!agreed) {
    strangers.warn("直连 v2 拒绝（{}）：controller 公钥为低阶点（共享密钥全零）", peer);
    Refusal refusal{"公钥无效（低阶点）", fmt::format("直连 v2 拒绝（{}）：公钥无效", peer)};
    co_return co_await refuse_hello_v2(write_half.get(), std::move(refusal));
  }
  // Wiped as soon as the session key is derived: the session outlives this frame's locals.
  crypto::Secret32 shared = std::move(*agreed);

  HelloV2Ack challenge{.status = 0,
                       .session_id = session_id,
                       .pubkey = ephemeral.public_key,
                       .nonce = host_nonce,
                       .message = std::nullopt};
  protocol::Frame challenge_frame = protocol::make_frame(challenge);
  if (auto written = co_await link::send_frame(write_half.get(), std::move(challenge_frame));
      !written) {
    co_return written;
  }

  auto next = co_await link::recv_frame(read_half.get(), config->timing.handshake);
  if (!next) co_return std::unexpected(std::move(next.error()));
  const protocol::Frame& frame = *next;
  if (frame.frame_type != protocol::FrameType::AuthProof) {
    co_return std::unexpected(
        link::peer_error(fmt::format("直连 v2（{}）：期望 AuthProof，收到 {}", peer,
                                     protocol::frame_type_name(frame.frame_type))));
  }
  auto proof = AuthProof::decode(frame.payload);
  if (!proof) co_return std::unexpected(link::link_error(proof.error()));

  // A credential reload that lands between this point and the registration below would
  // grant the session under the new epoch although it proved an old credential, and the
  // reload would not revoke it; the epoch noted here catches that, and the token generation
  // noted with it keeps the token of such a login from outliving the reload.
  const std::uint64_t epoch = state->cred_epoch();
  const std::uint64_t token_generation = state->token_generation();
  std::vector<Bytes32> candidates = state->candidate_keys();
  std::optional<Bytes32> matched = crypto::find_proof_key(
      candidates, shared.bytes(), label, host_nonce, proof->client_nonce, proof->proof);
  for (auto& candidate : candidates) crypto::wipe(candidate);

  if (!matched) {
    shared = crypto::Secret32();
    strangers.warn("直连 v2 拒绝（{}）：全部候选凭据试解失败（错误访问码/失效 session）", peer);
    co_return co_await refuse_credential(write_half.get(), peer);
  }

  // Past the session bound nothing is granted: no one-shot code is spent, no token issued.
  std::optional<SessionPlace> place = take_session_place(*state, peer);
  if (!place) {
    shared = crypto::Secret32();
    crypto::wipe(*matched);
    co_return co_await refuse_session_limit(write_half.get(), session_limit_message(*state), peer);
  }

  // A one-shot temporary code is taken out of use here, before anything else: of several
  // logins that proved it at once, only one gets past this point with it.
  const CredentialKind credential = state->claim_credential(*matched);
  if (credential == CredentialKind::None) {
    crypto::wipe(*matched);
    place.reset();
    co_return co_await refuse_credential(write_half.get(), peer);
  }
  const bool access_code = credential != CredentialKind::SessionToken;
  const bool temporary = credential == CredentialKind::Temporary;
  log->info("直连 v2 握手（{}）：{} 验证通过（凭据折叠试解命中）", peer,
            credential_name(access_code, temporary));

  const session::SessionKey key{crypto::derive_joint_key(shared.bytes(), *matched, label),
                                session_id};
  shared = crypto::Secret32();
  crypto::wipe(*matched);
  // A one-shot code is spent only once host.json names its replacement: granted on a code
  // the file still holds, it would open a session again after a restart.
  if (temporary) {
    if (auto renewed = co_await rotate_temp_password_on_blocking_pool(state); !renewed) {
      log->warn("直连 v2 拒绝（{}）：临时密码的新码未能写入 host.json，本次不予接受：{}", peer,
                renewed.error().chain());
      place.reset();
      co_return co_await refuse_credential(write_half.get(), peer);
    }
  }

  auto executor = co_await asio::this_coro::executor;
  LinkSession link =
      LinkSession::open(executor, state, std::move(write_half), key, std::move(*place));

  if (state->grant_epoch(session_id) != epoch) {
    log->warn("直连 v2 拒绝（{}）：握手期间凭据已更新", peer);
    link.remove();
    HelloV2Done done{.status = protocol::status_byte(protocol::AckStatus::PermDenied),
                     .message = std::string(kBadCredential)};
    (void)link.queue(protocol::make_frame(done));
    co_await link.close(config->timing.writer_drain);
    co_return std::unexpected(link::peer_error(fmt::format("直连 v2 拒绝（{}）：凭据无效", peer)));
  }

  read_half->end_handshake();
  HelloV2Done done{.status = 0, .message = std::nullopt};
  if (auto queued = link.queue(protocol::make_frame(done)); !queued) co_return queued;

  if (access_code) {
    session::SessionMessage grant =
        session::SessionMessage::SessionGrant{state->issue_session_token(token_generation)};
    if (auto queued = link.queue(session::seal_message(key, grant)); !queued) co_return queued;
    log->info("直连 v2 会话 {} 已下发 session_token（{}）", session_id, peer);
  }
  log->info("直连 v2 会话 {} 握手完成（{}）", session_id, peer);

  co_return co_await link.serve(peer_address, read_half.get(), config->timing,
                                fmt::format("直连 v2 会话 {} 结束（{}）", session_id, peer));
}

}  // namespace ov::host
