#pragma once
// Everything the two ends of an authenticated link say to each other: one code byte,
// then the body. Integers little-endian, strings as u16 length then UTF-8.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "crypto/secret.h"
#include "protocol/wire.h"
#include "session/file_message.h"
#include "session/input_event.h"
#include "session/session_error.h"

namespace ov::session {

struct SessionMessage {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  /// `quality` is 1 when the peer sent only `fps`.
  struct StreamStart {
    std::uint8_t fps = 0;
    std::uint8_t quality = 1;
    friend bool operator==(const StreamStart&, const StreamStart&) = default;
  };
  struct StreamStop {
    friend bool operator==(const StreamStop&, const StreamStop&) = default;
  };
  /// One encoded H.264 access unit.
  struct Video {
    bool keyframe = false;
    std::uint64_t timestamp = 0;
    Bytes data;
    friend bool operator==(const Video&, const Video&) = default;
  };
  struct Stats {
    std::uint16_t fps_x10 = 0;
    std::uint32_t kbps = 0;
    std::uint16_t capture_ms = 0;
    std::uint16_t encode_ms = 0;
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  struct Bye {
    std::string reason;
    friend bool operator==(const Bye&, const Bye&) = default;
  };
  struct Input {
    InputEvent event;
    friend bool operator==(const Input&, const Input&) = default;
  };
  /// A new session token: a credential, so it is wiped when dropped.
  struct SessionGrant {
    crypto::Secret32 token;
    friend bool operator==(const SessionGrant&, const SessionGrant&) = default;
  };
  struct SessionRevoked {
    std::string reason;
    friend bool operator==(const SessionRevoked&, const SessionRevoked&) = default;
  };
  struct File {
    FileMessage message;
    friend bool operator==(const File&, const File&) = default;
  };

  /// Alternatives in code order: 1, 2, 3, 4, 5, 6, 16, 37, 42, 48.
  using Value = std::variant<Text, StreamStart, StreamStop, Video, Stats, Bye, Input, SessionGrant,
                             SessionRevoked, File>;
  Value value;

  template <class T>
  requires std::constructible_from<Value, T&&> &&
      (!std::same_as<std::remove_cvref_t<T>, SessionMessage>)SessionMessage(T&& message)
      : value(std::forward<T>(message)) {}  // NOLINT(google-explicit-constructor)

  /// The code byte and the body (StreamStart always with both bytes).
  Bytes encode() const;
  /// The same, appended to `out`: lets a caller encode straight into a larger buffer.
  void write(protocol::Writer& out) const;
  /// Bytes of encode() to reserve: exact for the bulk messages (Video, Chunk), a small
  /// allowance for the rest.
  std::size_t size_hint() const;

  /// Decodes exactly one message. Errors: Proto(Truncated("u8")) for an empty input or
  /// a missing one-byte field, Proto(Truncated("raw")) for a missing wider field, byte
  /// run or string, Proto(BadPayload("utf8")) for a string that is not UTF-8,
  /// UnknownKind(code) for a code outside the table, the BadBody errors of the Input
  /// and File bodies, BadBody("消息体有多余字节") when bytes remain.
  [[nodiscard]] static std::expected<SessionMessage, SessionError> decode(ByteView bytes);

  friend bool operator==(const SessionMessage&, const SessionMessage&) = default;
};

/// Wire code of each message.
enum class MessageCode : std::uint8_t {
  Text = 1,
  StreamStart = 2,
  StreamStop = 3,
  Video = 4,
  Stats = 5,
  Bye = 6,
  Input = 16,
  SessionGrant = 37,
  SessionRevoked = 42,
  File = 48,
};

/// Bytes of a Video message before its data: code, keyframe, timestamp, data length.
inline constexpr std::size_t kVideoHeaderLen = 1 + 1 + 8 + 4;

}  // namespace ov::session
