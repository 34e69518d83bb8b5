/*
 * Encodes and decodes the body of an Input message. EventWriter is visited over the event variant
 * and writes the sub-type byte, then that alternative's fields. read switches on the same byte and
 * fills the matching struct through chained BodyReader reads. The kMove..kSas numbers must stay in
 * step with the order of the alternatives in the header.
 */
#include "session/input_event.h"

#include "session/body_reader.h"

namespace ov::session {
namespace {

enum InputSubType : std::uint8_t { kMove = 1, kButton = 2, kWheel = 3, kKey = 4, kSas = 5 };

struct EventWriter {
  protocol::Writer& out;

  void operator()(const InputEvent::Move& e) const {
    out.u8(kMove);
    out.u16(e.x);
    out.u16(e.y);
  }
  void operator()(const InputEvent::Button& e) const {
    out.u8(kButton);
    out.u8(e.button);
    out.u8(e.down ? 1 : 0);
  }
  void operator()(const InputEvent::Wheel& e) const {
    out.u8(kWheel);
    // The signed delta is written as its 16-bit two's-complement pattern and read back with i16,
    // so the sign survives: -120 becomes 0xff88, which goes on the wire as 88 ff.
    out.u16(static_cast<std::uint16_t>(e.delta));
  }
  void operator()(const InputEvent::Key& e) const {
    out.u8(kKey);
    out.u16(e.vk);
    out.u8(e.down ? 1 : 0);
  }
  void operator()(const InputEvent::Sas&) const { out.u8(kSas); }
};

}  // namespace

void InputEvent::write(protocol::Writer& out) const { std::visit(EventWriter{out}, value); }

std::expected<InputEvent, SessionError> InputEvent::read(protocol::Reader& in) {
  auto sub = in.u8();
  // With no sub-type byte, the reader's own truncation error is returned before any body is read.
  if (!sub) return std::unexpected(sub.error());
  BodyReader b(in);
  switch (*sub) {
    case kMove: {
      Move e;
      b.u16(e.x).u16(e.y);
      return b.finish(InputEvent(e));
    }
    case kButton: {
      Button e;
      b.u8(e.button).flag_nonzero(e.down);
      return b.finish(InputEvent(e));
    }
    case kWheel: {
      Wheel e;
      b.i16(e.delta);
      return b.finish(InputEvent(e));
    }
    case kKey: {
      Key e;
      b.u16(e.vk).flag_nonzero(e.down);
      return b.finish(InputEvent(e));
    }
    // Sas has no fields, so there is no BodyReader to finish. Any bytes after the sub-type are
    // left for SessionMessage::decode to reject.
    case kSas: return InputEvent(Sas{});
    // Covers sub-type 0 and every value from 6 to 255.
    default: return std::unexpected(SessionError::bad_body("未知 Input 子类型"));
  }
}

}  // namespace ov::session
