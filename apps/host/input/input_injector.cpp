/*
 * Turns session input events into calls on a lazily made backend. inject handles the desktop
 * switch and Sas first, then takes the mutex and routes the event to move, button, wheel or key.
 * Those update the shared pointer position, wheel remainder and per-session held sets. After each
 * event, and after each release_held that sends releases, a backend that is no longer healthy is
 * dropped so the next event makes a new one. release_held uses the held sets to release only what
 * no other session still holds.
 */
#include "host/input/input_injector.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "host/input/input_desktop.h"
#include "host/stream/capture_hub.h"
#include "input/vk_keysym.h"
#include "log/log.h"

namespace ov::host {

namespace {

// Delta units per notch, so a delta of 240 gives two clicks.
constexpr std::int32_t kWheelNotch = 120;
constexpr std::uint8_t kWheelUpButton = 4;
constexpr std::uint8_t kWheelDownButton = 5;

std::shared_ptr<spdlog::logger> inject_log() { return ov::log::get("ov_host::input_inject"); }

/// The controller's button number (1 left, 2 right, 3 middle) as an X button.
std::optional<std::uint8_t> x_button_of(std::uint8_t button) {
  // Any other value gives nullopt, and button() then returns before it changes any held state.
  switch (button) {
    case 1: return 1;
    case 2: return 3;
    case 3: return 2;
    default: return std::nullopt;
  }
}

// Uses set semantics: a repeated press is stored once, and a release of something not held changes
// nothing.
template <class T>
void mark_held(std::set<T>& held, T value, bool down) {
  if (down) {
    held.insert(value);
  } else {
    held.erase(value);
  }
}

// 64-bit arithmetic truncating toward the origin. A span of 0 or 1 maps every value to the origin.
// Example: span 1920 gives last 1919, so value 65535 maps to origin+1919 and value 32768 maps to
// origin+959.
std::int32_t map_axis(std::uint16_t value, std::int32_t origin, std::uint32_t span) {
  const std::int64_t last = span > 1 ? std::int64_t{span} - 1 : 0;
  return static_cast<std::int32_t>(origin + last * value / 65535);
}

}  // namespace

PixelPoint map_to_pixels(std::uint16_t x, std::uint16_t y, std::int32_t origin_x,
                         std::int32_t origin_y, std::uint32_t width, std::uint32_t height) {
  return {map_axis(x, origin_x, width), map_axis(y, origin_y, height)};
}

InputInjector::InputInjector(InputBackendFactory make) : make_(std::move(make)) {
  // An empty factory falls back to XTest, so make_ is always callable in backend().
  if (!make_) make_ = [] { return input::make_xtest_backend(); };
}

InputInjector::~InputInjector() = default;

// On a failed make, the warning is logged only on the first failure of a series. A success clears
// the flag, so a later loss of the backend is reported again.
input::InputBackend* InputInjector::backend() {
  if (backend_) return backend_.get();
  auto made = make_();
  if (!made) {
    if (!unavailable_logged_) inject_log()->warn("键鼠注入不可用：{}", made.error());
    unavailable_logged_ = true;
    return nullptr;
  }
  unavailable_logged_ = false;
  backend_ = std::move(*made);
  return backend_.get();
}

void InputInjector::check_connection() {
  if (backend_ && !backend_->healthy()) backend_.reset();
}

void InputInjector::inject(std::uint32_t session_id, const session::InputEvent& event) {
  // The input desktop never changes on X11; the step stays so a platform where it does
  // follows it here.
  const std::shared_ptr<InputDesktop> desktop = current_input_desktop();
  (void)desktop->switch_to_input_desktop();
  if (std::holds_alternative<session::InputEvent::Sas>(event.value)) {
    // Sas touches neither the backend nor any held state.
    desktop->request_sas();
    return;
  }
  // Serialises backend use, last_x_/last_y_, wheel_remainder_ and held_ against release_held and
  // pressed_buttons.
  std::lock_guard lock(mutex_);
  std::visit(
      [&](const auto& body) {
        using E = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<E, session::InputEvent::Move>) {
          move(body);
        } else if constexpr (std::is_same_v<E, session::InputEvent::Button>) {
          button(session_id, body);
        } else if constexpr (std::is_same_v<E, session::InputEvent::Wheel>) {
          wheel(body);
        } else if constexpr (std::is_same_v<E, session::InputEvent::Key>) {
          key(session_id, body);
        }
      },
      event.value);
  check_connection();
}

void InputInjector::move(const session::InputEvent::Move& move) {
  input::InputBackend* out = backend();
  const CaptureGeometry& geometry = capture_geometry();
  std::int32_t origin_x = geometry.origin_x.load();
  std::int32_t origin_y = geometry.origin_y.load();
  std::uint32_t width = geometry.width.load();
  std::uint32_t height = geometry.height.load();
  if (width == 0 || height == 0) {
    // No capture yet: the primary screen.
    origin_x = 0;
    origin_y = 0;
    // Without a backend the area is 1×1, so every move maps to the origin.
    const auto size = out ? out->screen_size() : std::pair<std::uint32_t, std::uint32_t>{1, 1};
    width = size.first;
    height = size.second;
  }
  const PixelPoint at = map_to_pixels(move.x, move.y, origin_x, origin_y, width, height);
  // Stored even when the send fails or no backend exists, so the next button acts at the mapped
  // point.
  last_x_ = at.x;
  last_y_ = at.y;
  if (out && !out->move_to(at.x, at.y)) {
    inject_log()->warn("SendInput({}) 失败 last_error={}（服务会话可能点不到用户桌面）",
                       "MOVE|VIRTUALDESK", static_cast<unsigned>(out->error_code()));
  }
}

void InputInjector::button(std::uint32_t session_id, const session::InputEvent::Button& button) {
  const std::optional<std::uint8_t> x_button = x_button_of(button.button);
  if (!x_button) {
    inject_log()->warn("忽略未知鼠标键 button={}", button.button);
    return;
  }
  // Recorded before sending, so release_held later releases the button even if this press never
  // reached the server.
  mark_held(held_[session_id].buttons, *x_button, button.down);
  input::InputBackend* out = backend();
  if (out && !out->button_at(last_x_, last_y_, *x_button, button.down)) {
    inject_log()->warn("SendInput({}) 失败 last_error={}（服务会话可能点不到用户桌面）",
                       "MOVE+BUTTON", static_cast<unsigned>(out->error_code()));
  }
}

// Example: deltas 60 then 60 give no click and then one click, leaving remainder 0. A delta of
// -200 gives one button-5 click and keeps -80, because the division truncates toward zero.
void InputInjector::wheel(const session::InputEvent::Wheel& wheel) {
  // Whole notches become clicks of buttons 4/5; a partial notch waits for the rest, which
  // high-resolution wheels send in small steps.
  wheel_remainder_ += wheel.delta;
  const std::int32_t notches = wheel_remainder_ / kWheelNotch;
  wheel_remainder_ -= notches * kWheelNotch;
  if (notches == 0) return;
  input::InputBackend* out = backend();
  // The whole notches are already taken out of the remainder, so they are lost when no backend
  // exists.
  if (!out) return;
  const std::uint8_t x_button = notches > 0 ? kWheelUpButton : kWheelDownButton;
  for (std::int32_t i = 0; i < (notches > 0 ? notches : -notches); ++i) {
    // Where the pointer is now, which the local user may have moved since the last remote
    // move: the wheel never moves it.
    if (!out->button_here(x_button, true) || !out->button_here(x_button, false)) {
      inject_log()->warn("SendInput(WHEEL) 失败");
      return;
    }
  }
}

void InputInjector::key(std::uint32_t session_id, const session::InputEvent::Key& key) {
  const std::optional<std::uint32_t> keysym = input::keysym_for_vk(key.vk);
  input::InputBackend* out = backend();
  // A virtual key without a keysym logs the same text as a failed send, and is not recorded as
  // held.
  if (!keysym) {
    inject_log()->warn("SendInput(KEY) 失败");
    return;
  }
  mark_held(held_[session_id].keys, *keysym, key.down);
  if (out && !out->key(*keysym, key.down)) inject_log()->warn("SendInput(KEY) 失败");
}

// The session's sets are moved out and erased before the held_elsewhere checks, so the ending
// session does not count itself. A key or button another session still holds stays down.
void InputInjector::release_held(std::uint32_t session_id) {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(session_id);
  if (found == held_.end()) return;
  const Held held = std::move(found->second);
  held_.erase(found);
  // Nothing to release, so no backend is made and nothing is logged.
  if (held.buttons.empty() && held.keys.empty()) return;
  input::InputBackend* out = backend();
  if (!out) return;
  for (const std::uint8_t x_button : held.buttons) {
    if (!held_elsewhere(session_id, &Held::buttons, x_button)) {
      (void)out->button_at(last_x_, last_y_, x_button, false);
    }
  }
  for (const std::uint32_t keysym : held.keys) {
    if (!held_elsewhere(session_id, &Held::keys, keysym)) (void)out->key(keysym, false);
  }
  // The counts include items left down because another session holds them.
  inject_log()->info("会话 {} 结束，已松开其按住的 {} 个鼠标键和 {} 个按键", session_id,
                     held.buttons.size(), held.keys.size());
  check_connection();
}

// Example: sessions holding X buttons 1 and 3 give mask 0b101. Wheel buttons never appear, since
// wheel() does not record them.
std::uint32_t InputInjector::pressed_buttons() const {
  std::lock_guard lock(mutex_);
  std::uint32_t mask = 0;
  for (const auto& [id, held] : held_) {
    for (const std::uint8_t x_button : held.buttons) mask |= 1u << (x_button - 1);
  }
  return mask;
}

}  // namespace ov::host
