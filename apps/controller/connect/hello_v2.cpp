/*
 * Runs the controller side of the v2 handshake in four frames. It sends DirectHelloV2 with a fresh
 * ephemeral public key and reads HelloV2Ack for the host's key, session id and nonce. It then
 * derives the session key from the X25519 secret, the credential key and the label, sends
 * AuthProof over both nonces, and reads HelloV2Done. Each failure returns early and drops the
 * halves, which closes the connection. Success moves the halves and the key into a SessionLink.
 */
#include "controller/connect/hello_v2.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/peer_text.h"
#include "crypto/kdf.h"
#include "crypto/proof.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "link/link_error.h"
#include "link/link_io.h"
#include "link/tcp_halves.h"
#include "protocol/ack_status.h"
#include "protocol/handshake_payloads.h"

namespace ov::controller {

asio::awaitable<Result<SessionLink>> hello_v2_client(asio::ip::tcp::socket stream,
                                                     crypto::Secret32 credential_key,
                                                     std::string_view label,
                                                     std::optional<std::string> expected_fp,
                                                     std::uint32_t device_id,
                                                     HandshakeTiming timing) {
  // Every way out drops the halves: the write side shuts down, the connection closes.
  // This task's strand is the link's, whichever tasks use it later.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  link::TcpHalves halves = link::make_tcp_halves(std::move(stream), strand);
  // The raw pointers are only borrowed; halves keeps ownership until the final move into the
  // SessionLink.
  link::ReadHalf* read = halves.read.get();
  link::WriteHalf* writer = halves.write.get();

  // A new key pair for each handshake gives every session its own shared secret, even with the
  // same credential.
  const crypto::KeyPair ephemeral = crypto::generate_keypair();
  protocol::DirectHelloV2 hello;
  hello.version = 2;
  hello.target_id = device_id;
  hello.fp = std::move(expected_fp);
  hello.pubkey = ephemeral.public_key;
  protocol::Frame hello_frame = protocol::make_frame(hello);
  if (auto sent = co_await link::send_frame(writer, std::move(hello_frame)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }

  // Each of the two answers gets its own full answer_wait, so the whole handshake can take up to
  // twice that long.
  auto ack_frame = co_await link::recv_frame(read, timing.answer_wait);
  if (!ack_frame) co_return std::unexpected(std::move(ack_frame.error()));
  // A peer that answers with some other frame, such as one from an older protocol, is reported
  // here rather than decoded.
  if (ack_frame->frame_type != protocol::FrameType::HelloV2Ack) {
    co_return std::unexpected(
        link::peer_error(fmt::format("期望 HelloV2Ack，收到 {}（对端不支持握手 v2 或协议不匹配）",
                                     protocol::frame_type_name(ack_frame->frame_type))));
  }
  auto ack = protocol::HelloV2Ack::decode(ack_frame->payload);
  if (!ack) co_return std::unexpected(link::link_error(ack.error()));
  // Any nonzero status is a refusal; the host's own message, escaped for printing, is preferred
  // over the status name.
  if (ack->status != 0) {
    co_return std::unexpected(link::peer_error(
        fmt::format("握手 v2 被拒：{}",
                    printable_peer_text(protocol::ack_refusal_text(ack->status, ack->message)))));
  }
  if (!ack->pubkey) co_return std::unexpected(link::peer_error("HelloV2Ack 成功但缺少被控端公钥"));
  if (!ack->nonce) co_return std::unexpected(link::peer_error("HelloV2Ack 成功但缺少挑战 nonce"));

  session::SessionKey key;
  // The session id comes from the host's answer; the controller does not choose it.
  key.session_id = ack->session_id;
  {
    // A low-order host key makes the session key public: refuse before proving anything.
    const auto shared = crypto::x25519_shared(ephemeral.secret.bytes(), *ack->pubkey);
    // Failing here returns before AuthProof, so nothing made from a weak secret is ever sent.
    if (!shared) {
      co_return std::unexpected(
          Error::from(shared.error(), Fault::Peer).context("HelloV2Ack 的被控端公钥无效"));
    }
    // The label separates the paths: the same shared secret and credential give a direct key and a
    // bridge key that differ.
    key.key = crypto::derive_proof_key(shared->bytes(), credential_key.bytes(), label);
  }
  protocol::AuthProof proof;
  // A fresh client nonce keeps a proof from being reused, since the host's nonce alone would not
  // do that.
  proof.client_nonce = crypto::random_32();
  // The proof covers the derived key and both nonces, so having the credential is shown without
  // sending it.
  proof.proof = crypto::proof_digest(key.key.bytes(), *ack->nonce, proof.client_nonce);
  protocol::Frame proof_frame = protocol::make_frame(proof);
  if (auto sent = co_await link::send_frame(writer, std::move(proof_frame)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }

  auto done_frame = co_await link::recv_frame(read, timing.answer_wait);
  if (!done_frame) co_return std::unexpected(std::move(done_frame.error()));
  if (done_frame->frame_type != protocol::FrameType::HelloV2Done) {
    co_return std::unexpected(link::peer_error(fmt::format(
        "期望 HelloV2Done，收到 {}", protocol::frame_type_name(done_frame->frame_type))));
  }
  auto done = protocol::HelloV2Done::decode(done_frame->payload);
  if (!done) co_return std::unexpected(link::link_error(done.error()));
  // A nonzero status here means the host rejected the proof, typically because the credential did
  // not match.
  if (done->status != 0) {
    co_return std::unexpected(link::peer_error(
        fmt::format("握手 v2 认证失败：{}",
                    printable_peer_text(protocol::ack_refusal_text(done->status, done->message)))));
  }
  // Bytes already read past HelloV2Done stay buffered in the read half, so the link's first reads
  // see them.
  co_return SessionLink(std::move(halves.read), std::move(halves.write), std::move(key));
}

}  // namespace ov::controller
