#pragma once
// Synthetic pointer and keyboard input on the X display the host shares, in the server's own
// terms: root-window pixels, X button numbers and keysyms. The host maps the controller's
// events onto these; only the back-end source sees XCB.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace ov::input {

/// One connection to the X server that injects input. Not thread-safe: its owner serialises
/// the calls (the host keeps one per run behind a mutex).
class InputBackend {
 public:
  virtual ~InputBackend() = default;

  /// The root window's size in pixels.
  virtual std::pair<std::uint32_t, std::uint32_t> screen_size() const = 0;
  /// Puts the pointer at root position (`x`, `y`). False when the request could not be sent.
  virtual bool move_to(std::int32_t x, std::int32_t y) = 0;
  /// Moves to (`x`, `y`), then presses or releases X button `x_button` (1 left, 2 middle,
  /// 3 right, 4/5 wheel up/down), both in one write. False when it could not be sent.
  virtual bool button_at(std::int32_t x, std::int32_t y, std::uint8_t x_button, bool down) = 0;
  /// Presses or releases X button `x_button` wherever the pointer is now, without moving it
  /// (a wheel turns under the pointer). False when it could not be sent.
  virtual bool button_here(std::uint8_t x_button, bool down) = 0;
  /// Presses or releases the key that the server's keyboard mapping gives `keysym`. False
  /// when no key carries it or the request could not be sent.
  virtual bool key(std::uint32_t keysym, bool down) = 0;
  /// False once the connection has failed for good (a new one must be made).
  virtual bool healthy() const = 0;
  /// The connection's error code (XCB's), 0 while healthy.
  virtual int error_code() const = 0;
};

/// Connects to the display named by DISPLAY and checks that it offers XTest. Errors: the
/// connection failed, or the XTest extension is missing (texts for the log).
std::expected<std::unique_ptr<InputBackend>, std::string> make_xtest_backend();

}  // namespace ov::input
