/*
 * Holds one process-wide InputDesktop in a function-local slot guarded by its own mutex. Callers
 * receive a shared_ptr copy, so a desktop replaced while in use stays alive until its last holder
 * drops it.
 */
#include "host/input/input_desktop.h"

#include <mutex>
#include <utility>

#include "log/log.h"

namespace ov::host {

namespace {

class X11InputDesktop final : public InputDesktop {
 public:
  std::optional<InputDesktopProbe> input_desktop_changed() override {
    return InputDesktopProbe{"Default", false};
  }
  bool switch_to_input_desktop() override { return false; }
  void request_sas() override {
    ov::log::get("ov_host::desktop")->warn("Ctrl+Alt+Del 在 X11 上无法由程序发出，已忽略");
  }
};

std::mutex& desktop_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<InputDesktop>& desktop_slot() {
  // Built on first access, so the slot is filled before any caller can read it.
  static std::shared_ptr<InputDesktop> desktop = x11_input_desktop();
  return desktop;
}

}  // namespace

std::shared_ptr<InputDesktop> x11_input_desktop() { return std::make_shared<X11InputDesktop>(); }

std::shared_ptr<InputDesktop> current_input_desktop() {
  std::lock_guard lock(desktop_mutex());
  return desktop_slot();
}

std::shared_ptr<InputDesktop> replace_input_desktop(std::shared_ptr<InputDesktop> desktop) {
  std::lock_guard lock(desktop_mutex());
  // A null argument becomes a fresh X11 desktop, so the slot never holds null and callers of
  // current_input_desktop can use it without checking.
  if (!desktop) desktop = x11_input_desktop();
  // The previous desktop is handed back, so a test can put it back afterwards.
  return std::exchange(desktop_slot(), std::move(desktop));
}

}  // namespace ov::host
