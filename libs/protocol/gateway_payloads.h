#pragma once
// Payloads exchanged with the gateway: registration and keep-alive of a host, sign-in,
// the device list, connection requests and their relay, and the two-sided bridge attach.
//
// Each struct lists its fields in wire order. encode() never fails; decode() takes the
// payload bytes, reads the fields in order and reports the first that does not fit:
// Truncated("u8") for a one-byte field, Truncated("raw") for a wider one (or a string's
// length or body), BadPayload("utf8") for a string that is not UTF-8, and
// BadPayload("<Type> 载荷有多余字节") when bytes remain after the last field.
// Optional strings and the optional port are present when their flag is nonzero; optional
// 32-byte fields only when it equals 1. Encoders write flags as 1 or 0.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "protocol/frame_type.h"
#include "protocol/wire.h"

namespace ov::protocol {

/// Host → gateway, the first frame of a host's control connection.
struct Register {
  static constexpr FrameType kType = FrameType::Register;
  std::uint32_t device_id = 0;
  Bytes32 pubkey{};
  Bytes32 token{};
  std::uint16_t caps = 0;
  std::optional<std::uint16_t> listen_port;
  std::string name;

  /// 73 + 2 + name bytes with the port present, 71 + 2 + name bytes without.
  Bytes encode() const;
  /// Below 70 bytes Truncated("raw"), 70 Truncated("u8"); a nonzero port flag needs the
  /// u16 (Truncated("raw")); then the name; trailing "Register 载荷有多余字节".
  [[nodiscard]] static Decoded<Register> decode(ByteView payload);
  friend bool operator==(const Register&, const Register&) = default;
};

/// Gateway → host. `message` is the observed address text on acceptance.
struct RegisterAck {
  static constexpr FrameType kType = FrameType::RegisterAck;
  std::uint8_t status = 0;
  std::optional<std::string> message;

  /// status, then the optional string (a refusal without text is 0x01 0x00).
  Bytes encode() const;
  /// 0 or 1 bytes Truncated("u8"); trailing "RegisterAck 载荷有多余字节".
  [[nodiscard]] static Decoded<RegisterAck> decode(ByteView payload);
  friend bool operator==(const RegisterAck&, const RegisterAck&) = default;
};

/// Host → gateway keep-alive. Only built: the gateway counts its arrival, never reads it.
struct Heartbeat {
  static constexpr FrameType kType = FrameType::Heartbeat;
  std::uint32_t unix_time = 0;

  /// The 4 bytes of `unix_time`.
  Bytes encode() const;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

/// Controller → gateway: the devices the caller may see, optionally filtered by group.
struct ListDevices {
  static constexpr FrameType kType = FrameType::ListDevices;
  Bytes32 token{};
  std::optional<std::string> group;

  /// 33 bytes, or 35 + group bytes.
  Bytes encode() const;
  /// Below 32 bytes Truncated("raw"), 32 Truncated("u8"); trailing
  /// "ListDevices 载荷有多余字节".
  [[nodiscard]] static Decoded<ListDevices> decode(ByteView payload);
  friend bool operator==(const ListDevices&, const ListDevices&) = default;
};

/// One device in a DeviceList.
struct DeviceListEntry {
  std::uint32_t device_id = 0;
  std::string name;
  std::string group;
  /// Written as 1 or 0; read as true only for the byte 1.
  bool online = false;
  std::optional<std::string> observed_addr;

  friend bool operator==(const DeviceListEntry&, const DeviceListEntry&) = default;
};

/// Gateway → controller, the answer to ListDevices.
struct DeviceList {
  static constexpr FrameType kType = FrameType::DeviceList;
  std::vector<DeviceListEntry> entries;

  /// u16 count then the entries. Only the first 65535 entries are written, so the count
  /// always matches what follows.
  Bytes encode() const;
  /// Below 2 bytes Truncated("raw"); any failing entry fails the list; trailing
  /// "DeviceList 载荷有多余字节".
  [[nodiscard]] static Decoded<DeviceList> decode(ByteView payload);
  friend bool operator==(const DeviceList&, const DeviceList&) = default;
};

/// Controller → gateway: connect me to `device_id`.
struct ConnectReq {
  static constexpr FrameType kType = FrameType::ConnectReq;
  std::uint32_t device_id = 0;
  Bytes32 token{};
  Bytes32 pubkey{};

  /// Exactly 68 bytes.
  Bytes encode() const;
  /// Below 68 bytes Truncated("raw"); above, trailing "ConnectReq 载荷有多余字节".
  [[nodiscard]] static Decoded<ConnectReq> decode(ByteView payload);
  friend bool operator==(const ConnectReq&, const ConnectReq&) = default;
};

/// Gateway → host, a relayed connection request.
struct ConnectRelay {
  static constexpr FrameType kType = FrameType::ConnectRelay;
  std::uint32_t session_id = 0;
  Bytes32 pubkey{};

  /// Exactly 36 bytes.
  Bytes encode() const;
  /// Below 36 bytes Truncated("raw"); above, trailing "ConnectRelay 载荷有多余字节".
  [[nodiscard]] static Decoded<ConnectRelay> decode(ByteView payload);
  friend bool operator==(const ConnectRelay&, const ConnectRelay&) = default;
};

/// Host → gateway → controller (or the gateway's own refusal).
struct ConnectAck {
  static constexpr FrameType kType = FrameType::ConnectAck;
  std::uint32_t session_id = 0;
  std::uint8_t status = 0;
  std::optional<Bytes32> pubkey;

  /// 38 bytes with the key, 6 without.
  Bytes encode() const;
  /// 0..3 bytes Truncated("raw"), 4..5 Truncated("u8"); key flag 1 needs exactly 38 bytes
  /// (fewer Truncated("raw")), any other flag exactly 6; else trailing
  /// "ConnectAck 载荷有多余字节".
  [[nodiscard]] static Decoded<ConnectAck> decode(ByteView payload);
  friend bool operator==(const ConnectAck&, const ConnectAck&) = default;
};

/// Controller → gateway sign-in.
struct LoginReq {
  static constexpr FrameType kType = FrameType::LoginReq;
  std::string user;
  std::string password;

  /// The two strings.
  Bytes encode() const;
  /// user then password; trailing "LoginReq 载荷有多余字节".
  [[nodiscard]] static Decoded<LoginReq> decode(ByteView payload);
  friend bool operator==(const LoginReq&, const LoginReq&) = default;
};

/// Gateway → controller, the sign-in answer with the bearer token on success.
struct LoginAck {
  static constexpr FrameType kType = FrameType::LoginAck;
  std::uint8_t status = 0;
  std::uint32_t user_id = 0;
  std::optional<Bytes32> token;

  /// 38 bytes with the token, 6 without.
  Bytes encode() const;
  /// 0 bytes Truncated("u8"), 1..4 Truncated("raw"), 5 Truncated("u8"); then as
  /// ConnectAck; trailing "LoginAck 载荷有多余字节".
  [[nodiscard]] static Decoded<LoginAck> decode(ByteView payload);
  friend bool operator==(const LoginAck&, const LoginAck&) = default;
};

/// The roles of BridgeAttach.
inline constexpr std::uint8_t kBridgeRoleController = 1;
inline constexpr std::uint8_t kBridgeRoleHost = 2;

/// Host or controller → gateway, the first frame of a connection joining a bridge.
struct BridgeAttach {
  static constexpr FrameType kType = FrameType::BridgeAttach;
  std::uint32_t session_id = 0;
  std::uint8_t role = 0;
  Bytes32 token{};

  /// Exactly 37 bytes.
  Bytes encode() const;
  /// Below 4 bytes Truncated("raw"), 4 Truncated("u8"), 5..36 Truncated("raw"); above 37
  /// trailing "BridgeAttach 载荷有多余字节".
  [[nodiscard]] static Decoded<BridgeAttach> decode(ByteView payload);
  friend bool operator==(const BridgeAttach&, const BridgeAttach&) = default;
};

/// Gateway → each attached end.
struct BridgeAttachAck {
  static constexpr FrameType kType = FrameType::BridgeAttachAck;
  std::uint8_t status = 0;

  /// Exactly 1 byte.
  Bytes encode() const;
  /// 0 bytes Truncated("u8"); above 1 trailing "BridgeAttachAck 载荷有多余字节".
  [[nodiscard]] static Decoded<BridgeAttachAck> decode(ByteView payload);
  friend bool operator==(const BridgeAttachAck&, const BridgeAttachAck&) = default;
};

}  // namespace ov::protocol
