/*
 * Encodes and decodes session messages. MessageWriter is visited over the variant and writes the
 * code byte and the fields. decode reads the code byte, hands the rest of the bytes to read_body,
 * and then requires that nothing is left over. Input and File bodies are delegated to InputEvent
 * and FileMessage, which write and read their own sub-type byte from the same Writer or Reader.
 * size_hint sizes the buffer, both for encode and for callers that encode straight into a larger
 * buffer.
 */
#include "session/session_message.h"

#include "session/body_reader.h"

namespace ov::session {
namespace {

// The allowance for messages without bulk data; also the starting room of every
// encoding buffer.
constexpr std::size_t kSmallMessage = 64;

void code(protocol::Writer& out, MessageCode c) { out.u8(static_cast<std::uint8_t>(c)); }

struct MessageWriter {
  protocol::Writer& out;

  void operator()(const SessionMessage::Text& m) const {
    code(out, MessageCode::Text);
    out.str(m.text);
  }
  void operator()(const SessionMessage::StreamStart& m) const {
    code(out, MessageCode::StreamStart);
    out.u8(m.fps);
    out.u8(m.quality);
  }
  void operator()(const SessionMessage::StreamStop&) const { code(out, MessageCode::StreamStop); }
  void operator()(const SessionMessage::Video& m) const {
    code(out, MessageCode::Video);
    out.u8(m.keyframe ? 1 : 0);
    out.u64(m.timestamp);
    // The layout is code, keyframe, u64 timestamp, then u32 length: 1+1+8+4 = 14 bytes, which is
    // kVideoHeaderLen. The separate Video opening path depends on this exact header.
    out.u32(static_cast<std::uint32_t>(m.data.size()));
    out.raw(m.data);
  }
  void operator()(const SessionMessage::Stats& m) const {
    code(out, MessageCode::Stats);
    out.u16(m.fps_x10);
    out.u32(m.kbps);
    out.u16(m.capture_ms);
    out.u16(m.encode_ms);
  }
  void operator()(const SessionMessage::Bye& m) const {
    code(out, MessageCode::Bye);
    out.str(m.reason);
  }
  void operator()(const SessionMessage::Input& m) const {
    code(out, MessageCode::Input);
    m.event.write(out);
  }
  void operator()(const SessionMessage::SessionGrant& m) const {
    code(out, MessageCode::SessionGrant);
    // The token is written as exactly 32 bytes with no length prefix. The read side takes a fixed
    // 32 bytes to match.
    out.raw(m.token.bytes());
  }
  void operator()(const SessionMessage::SessionRevoked& m) const {
    code(out, MessageCode::SessionRevoked);
    out.str(m.reason);
  }
  void operator()(const SessionMessage::File& m) const {
    code(out, MessageCode::File);
    m.message.write(out);
  }
};

[[nodiscard]] std::expected<SessionMessage, SessionError> read_body(std::uint8_t c,
                                                                    protocol::Reader& in) {
  BodyReader b(in);
  // A code byte that is not one of the enumerators matches no case and falls through to
  // unknown_kind below.
  switch (static_cast<MessageCode>(c)) {
    case MessageCode::Text: {
      SessionMessage::Text m;
      b.str(m.text);
      return b.finish(SessionMessage(std::move(m)));
    }
    case MessageCode::StreamStart: {
      SessionMessage::StreamStart m;
      b.u8(m.fps);
      // An older controller sends only the frame rate.
      if (b.ok() && !in.at_end()) b.u8(m.quality);
      return b.finish(SessionMessage(m));
    }
    case MessageCode::StreamStop: return SessionMessage(SessionMessage::StreamStop{});
    case MessageCode::Video: {
      SessionMessage::Video m;
      std::uint32_t len = 0;
      // The keyframe is read with flag_one, unlike Input's flag_nonzero. run then takes exactly
      // len bytes. If fewer remain, the result is the truncation error rather than a short buffer.
      b.flag_one(m.keyframe).u64(m.timestamp).u32(len).run(m.data, len);
      return b.finish(SessionMessage(std::move(m)));
    }
    case MessageCode::Stats: {
      SessionMessage::Stats m;
      b.u16(m.fps_x10).u32(m.kbps).u16(m.capture_ms).u16(m.encode_ms);
      return b.finish(SessionMessage(m));
    }
    case MessageCode::Bye: {
      SessionMessage::Bye m;
      b.str(m.reason);
      return b.finish(SessionMessage(std::move(m)));
    }
    case MessageCode::Input: {
      // The same reader is passed on, so the event's bytes are consumed in place. Any bytes left
      // after the event are caught by decode.
      auto event = InputEvent::read(in);
      if (!event) return std::unexpected(event.error());
      return SessionMessage(SessionMessage::Input{*event});
    }
    case MessageCode::SessionGrant: {
      auto token = in.raw(32);
      if (!token) return std::unexpected(token.error());
      // The token is built from the 32 bytes just read, into a wiped-on-drop secret.
      return SessionMessage(
          SessionMessage::SessionGrant{crypto::Secret32(crypto::View32(token->data(), 32))});
    }
    case MessageCode::SessionRevoked: {
      SessionMessage::SessionRevoked m;
      b.str(m.reason);
      return b.finish(SessionMessage(std::move(m)));
    }
    case MessageCode::File: {
      auto file = FileMessage::read(in);
      if (!file) return std::unexpected(file.error());
      return SessionMessage(SessionMessage::File{std::move(*file)});
    }
  }
  // The raw byte is kept, so the error reports the exact unknown code.
  return std::unexpected(SessionError::unknown_kind(c));
}

}  // namespace

void SessionMessage::write(protocol::Writer& out) const { std::visit(MessageWriter{out}, value); }

Bytes SessionMessage::encode() const {
  protocol::Writer out(size_hint());
  write(out);
  return std::move(out).take();
}

std::size_t SessionMessage::size_hint() const {
  // For Video the hint is exact: the header plus the data. A 2-byte payload gives 14 + 2 = 16.
  if (const auto* video = std::get_if<Video>(&value)) return kVideoHeaderLen + video->data.size();
  // File messages get the small allowance plus their bulk bytes, so a Chunk's data is reserved up
  // front.
  if (const auto* file = std::get_if<File>(&value))
    return kSmallMessage + file->message.bulk_size();
  return kSmallMessage;
}

std::expected<SessionMessage, SessionError> SessionMessage::decode(ByteView bytes) {
  protocol::Reader in(bytes);
  auto c = in.u8();
  if (!c) return std::unexpected(c.error());
  auto message = read_body(*c, in);
  // Leftover bytes are checked only after a successful body read, so a body error wins over a
  // trailing-bytes error.
  if (message && !in.at_end()) return std::unexpected(SessionError::bad_body("消息体有多余字节"));
  return message;
}

}  // namespace ov::session
