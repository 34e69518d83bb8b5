#pragma once
// Payloads of the two controller-to-host handshakes (v1: DirectHello / DirectHelloAck;
// v2: DirectHelloV2, HelloV2Ack, AuthProof, HelloV2Done) and of LAN discovery.
//
// Same conventions as the gateway payloads: fields in wire order, encode() never fails,
// decode() reports the first field that does not fit (Truncated "u8" / "raw",
// BadPayload "utf8") or BadPayload("<Type> 载荷有多余字节") for leftover bytes.

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "protocol/frame_type.h"
#include "protocol/wire.h"

namespace ov::protocol {

/// Controller → host, the first frame of a v1 handshake.
struct DirectHello {
  static constexpr FrameType kType = FrameType::DirectHello;
  std::uint32_t target_id = 0;
  Bytes32 credential_key{};
  Bytes32 pubkey{};

  /// Exactly 68 bytes.
  Bytes encode() const;
  /// Below 68 bytes Truncated("raw"); above, trailing "DirectHello 载荷有多余字节".
  [[nodiscard]] static Decoded<DirectHello> decode(ByteView payload);
  friend bool operator==(const DirectHello&, const DirectHello&) = default;
};

/// Host → controller, the v1 answer and the refusal of a first frame. Only built.
struct DirectHelloAck {
  static constexpr FrameType kType = FrameType::DirectHelloAck;
  std::uint8_t status = 0;
  std::uint32_t session_id = 0;
  std::optional<Bytes32> pubkey;

  /// 38 bytes with the key (flag 1), 6 without (flag 0).
  Bytes encode() const;
  friend bool operator==(const DirectHelloAck&, const DirectHelloAck&) = default;
};

/// Controller → host, the first frame of a v2 handshake.
struct DirectHelloV2 {
  static constexpr FrameType kType = FrameType::DirectHelloV2;
  std::uint8_t version = 2;
  std::uint32_t target_id = 0;
  std::optional<std::string> fp;
  Bytes32 pubkey{};

  /// 38 bytes without `fp`, 40 + fp bytes with it.
  Bytes encode() const;
  /// 0 bytes Truncated("u8"), 1..4 Truncated("raw"), 5 Truncated("u8"); `fp` when the
  /// flag is nonzero; then the key (Truncated("raw")); trailing
  /// "DirectHelloV2 载荷有多余字节".
  [[nodiscard]] static Decoded<DirectHelloV2> decode(ByteView payload);
  friend bool operator==(const DirectHelloV2&, const DirectHelloV2&) = default;
};

/// Host → controller: go on with the proof (key and nonce), or a refusal with a reason.
struct HelloV2Ack {
  static constexpr FrameType kType = FrameType::HelloV2Ack;
  std::uint8_t status = 0;
  std::uint32_t session_id = 0;
  std::optional<Bytes32> pubkey;
  std::optional<Bytes32> nonce;
  std::optional<std::string> message;

  /// 8 bytes plus 32 per key or nonce and 2 + length for a message, each when present.
  Bytes encode() const;
  /// status, session id, flagged key (present only for flag 1), flagged nonce (likewise),
  /// flagged message (present for any nonzero flag); trailing "HelloV2Ack 载荷有多余字节".
  [[nodiscard]] static Decoded<HelloV2Ack> decode(ByteView payload);
  friend bool operator==(const HelloV2Ack&, const HelloV2Ack&) = default;
};

/// Controller → host, the proof of a credential.
struct AuthProof {
  static constexpr FrameType kType = FrameType::AuthProof;
  Bytes32 client_nonce{};
  Bytes32 proof{};

  /// Exactly 64 bytes.
  Bytes encode() const;
  /// Below 64 bytes Truncated("raw"); above, trailing "AuthProof 载荷有多余字节".
  [[nodiscard]] static Decoded<AuthProof> decode(ByteView payload);
  friend bool operator==(const AuthProof&, const AuthProof&) = default;
};

/// Host → controller, the end of the v2 handshake.
struct HelloV2Done {
  static constexpr FrameType kType = FrameType::HelloV2Done;
  std::uint8_t status = 0;
  std::optional<std::string> message;

  /// 2 bytes on success (no message).
  Bytes encode() const;
  /// 0 or 1 bytes Truncated("u8"); trailing "HelloV2Done 载荷有多余字节".
  [[nodiscard]] static Decoded<HelloV2Done> decode(ByteView payload);
  friend bool operator==(const HelloV2Done&, const HelloV2Done&) = default;
};

/// Host → controller over UDP, the answer to a recognised DiscoverReq.
struct DiscoverReply {
  static constexpr FrameType kType = FrameType::DiscoverReply;
  std::uint32_t device_id;
  std::string name;
  std::uint16_t listen_port;
  std::uint16_t caps;

  /// 10 + name bytes.
  Bytes encode() const;
  /// Below 4 bytes Truncated("raw"); then name, port and caps (each Truncated("raw") when
  /// cut); trailing "DiscoverReply 载荷有多余字节".
  [[nodiscard]] static Decoded<DiscoverReply> decode(ByteView payload);
  friend bool operator==(const DiscoverReply&, const DiscoverReply&) = default;
};

/// The whole 40-byte DiscoverReq datagram: a frame header declaring type 49 and length 32,
/// then the credential key.
Bytes discover_request_datagram(const Bytes32& credential_key);

/// The credential key of a datagram that decodes as one whole DiscoverReq frame with a
/// payload of exactly 32 bytes; nullopt for anything else (such datagrams get no answer).
std::optional<Bytes32> parse_discover_request(ByteView datagram);

}  // namespace ov::protocol
