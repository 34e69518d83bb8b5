#pragma once
// The controller's side of the version 2 handshake: an X25519 agreement, a session key
// bound to the credential, and a proof that the controller holds the credential, without
// sending it. Used on the direct path (dial.h) and through the gateway bridge.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "controller/connect/session_link.h"
#include "crypto/secret.h"
#include "link/tcp_halves.h"

namespace ov::controller {

/// The handshake's waits; tests shorten them.
struct HandshakeTiming {
  /// The longest wait for each of the host's two answers, HelloV2Ack and HelloV2Done.
  std::chrono::steady_clock::duration answer_wait = std::chrono::seconds(5);
};

/// Runs the handshake on a connected stream (taken over): DirectHelloV2 with version 2,
/// `device_id` as target, `expected_fp` as given (absent when nullopt) and a fresh
/// ephemeral key; then HelloV2Ack, AuthProof and HelloV2Done. `label` is the path's key
/// derivation label from crypto/labels.h and must outlive the call.
/// Result: the link (session id from HelloV2Ack, empty token slot); any bytes that follow
/// HelloV2Done stay in the link's reader. Errors (the connection is closed on each):
/// a write's or read's TransportError; "deadline has elapsed" when an answer takes longer
/// than `timing.answer_wait`; "期望 HelloV2Ack，收到 {}（对端不支持握手 v2 或协议不匹配）";
/// "握手 v2 被拒：{}"; "HelloV2Ack 成功但缺少被控端公钥"; "HelloV2Ack 成功但缺少挑战 nonce";
/// "HelloV2Ack 的被控端公钥无效" over CryptoError::low_order_key() when the host's key
/// gives an all-zero shared secret (no AuthProof is sent); "期望 HelloV2Done，收到 {}";
/// "握手 v2 认证失败：{}"; the FrameError of an answer that does not decode. A refusal names
/// the host's reason (escaped by printable_peer_text), else the status name.
asio::awaitable<Result<SessionLink>> hello_v2_client(
    asio::ip::tcp::socket stream, crypto::Secret32 credential_key, std::string_view label,
    std::optional<std::string> expected_fp, std::uint32_t device_id, HandshakeTiming timing = {});

/// The same handshake on the two halves of a connection already in use (the gateway
/// bridge, whose acknowledgement came through `halves.read`): bytes that the read half
/// holds are the handshake's first. The halves must have been made on the calling task's
/// strand.
asio::awaitable<Result<SessionLink>> hello_v2_client(
    link::TcpHalves halves, crypto::Secret32 credential_key, std::string_view label,
    std::optional<std::string> expected_fp, std::uint32_t device_id, HandshakeTiming timing = {});

}  // namespace ov::controller
