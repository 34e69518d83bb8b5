#pragma once
// Remote pointer, wheel and keyboard events injected into the X session the host shares.
// One injector per host run holds the one XTest connection (made on first use, made again
// after it fails) behind a mutex, the pointer position of the last move, the wheel's
// unfinished notch and what each session holds down, so that a session that ends mid-drag
// or mid-keypress leaves nothing pressed. Nothing is ever reported to the controller:
// failures are logged under `ov_host::input_inject`.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "input/input_backend.h"
#include "session/input_event.h"

namespace ov::host {

class InputDesktop;

/// Makes the injection connection (default: XTest on DISPLAY).
using InputBackendFactory =
    std::function<std::expected<std::unique_ptr<input::InputBackend>, std::string>()>;

/// The normalised pointer position (0..65535 each way) mapped onto the captured area at
/// (`origin_x`, `origin_y`) of `width` × `height` pixels: 0 is the first pixel column or row,
/// 65535 the last. Computed in 64 bits, so any span fits.
struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};
PixelPoint map_to_pixels(std::uint16_t x, std::uint16_t y, std::int32_t origin_x,
                         std::int32_t origin_y, std::uint32_t width, std::uint32_t height);

class InputInjector {
 public:
  /// `make` empty: XTest on DISPLAY. The input desktop is the process's current one.
  explicit InputInjector(InputBackendFactory make = {});
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  /// Injects one event of `session_id`:
  /// - Move: onto the capture geometry (the screen's size at origin (0,0) while none is
  ///   published), exactly on the mapped pixel;
  /// - Button 1/2/3 (left/right/middle) as X buttons 1/3/2 where the last move put the
  ///   pointer; any other value: warning "忽略未知鼠标键 button={}";
  /// - Wheel: ±120 per notch as X buttons 4 (away from the user) / 5 where the pointer is
  ///   now (it is not moved), the remainder kept for the next event;
  /// - Key: the virtual key's keysym through the server's keyboard mapping; warning
  ///   "SendInput(KEY) 失败" when the code or the keysym has no key;
  /// - Sas: handed to the input desktop.
  /// A connection that cannot be made logs "键鼠注入不可用：{}" once until one is made.
  void inject(std::uint32_t session_id, const session::InputEvent& event);

  /// Releases every button and key `session_id` still holds (those no other session holds
  /// too) and forgets the session. Called when the session ends.
  void release_held(std::uint32_t session_id);

  /// X buttons held by any session, as a bit mask (bit n-1 for button n).
  std::uint32_t pressed_buttons() const;

 private:
  struct Held {
    std::set<std::uint8_t> buttons;  // X button numbers
    std::set<std::uint32_t> keys;    // keysyms
  };

  /// The connection, made when missing; null when it cannot be made. Caller holds mutex_.
  input::InputBackend* backend();
  void move(const session::InputEvent::Move& move);
  void button(std::uint32_t session_id, const session::InputEvent::Button& button);
  void wheel(const session::InputEvent::Wheel& wheel);
  void key(std::uint32_t session_id, const session::InputEvent::Key& key);
  /// Whether a session other than `session_id` holds `value` in its `which` set.
  template <class T>
  bool held_elsewhere(std::uint32_t session_id, std::set<T> Held::*which, T value) const {
    for (const auto& [id, held] : held_) {
      if (id != session_id && (held.*which).contains(value)) return true;
    }
    return false;
  }
  /// Drops a connection that has failed, so the next event makes a new one.
  void check_connection();

  mutable std::mutex mutex_;
  InputBackendFactory make_;
  std::unique_ptr<input::InputBackend> backend_;
  bool unavailable_logged_ = false;
  std::int32_t last_x_ = 0;
  std::int32_t last_y_ = 0;
  std::int32_t wheel_remainder_ = 0;
  std::map<std::uint32_t, Held> held_;
};

}  // namespace ov::host
