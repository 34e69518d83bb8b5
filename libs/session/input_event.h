#pragma once
// The body of an Input message: one sub-type byte, then the event's fields.

#include <concepts>
#include <cstdint>
#include <expected>
#include <utility>
#include <variant>

#include "protocol/wire.h"
#include "session/session_error.h"

namespace ov::session {

struct InputEvent {
  /// Absolute pointer position, 0..65535 across the remote screen.
  struct Move {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const Move&, const Move&) = default;
  };
  /// `button`: 1 left, 2 right, 3 middle.
  struct Button {
    std::uint8_t button = 0;
    bool down = false;
    friend bool operator==(const Button&, const Button&) = default;
  };
  struct Wheel {
    std::int16_t delta = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
  };
  /// `vk`: a Windows virtual-key code.
  struct Key {
    std::uint16_t vk = 0;
    bool down = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  /// Request for the secure attention sequence.
  struct Sas {
    friend bool operator==(const Sas&, const Sas&) = default;
  };

  /// Alternatives in sub-type order (1..5).
  using Value = std::variant<Move, Button, Wheel, Key, Sas>;
  Value value;

  template <class T>
  requires std::constructible_from<Value, T&&> &&
      (!std::same_as<std::remove_cvref_t<T>, InputEvent>)InputEvent(T&& event)
      : value(std::forward<T>(event)) {}  // NOLINT(google-explicit-constructor)

  /// Appends the sub-type byte and the fields; flags are written as 1 or 0.
  void write(protocol::Writer& out) const;
  /// Reads one event from `in`. Errors: Proto(Truncated("u8")) without a sub-type byte
  /// or a `button`/`down` byte, Proto(Truncated("raw")) for a missing wider field,
  /// BadBody("未知 Input 子类型") for a sub-type outside 1..5.
  [[nodiscard]] static std::expected<InputEvent, SessionError> read(protocol::Reader& in);

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

}  // namespace ov::session
