#pragma once
// The desktop that receives input, and the secure attention request. X11 has no per-thread
// desktops: the input desktop has one fixed name and never changes, so capture and injection
// never switch; Ctrl+Alt+Del cannot be raised by a client and is logged as unsupported.
// Kept behind an interface so tests can play a desktop switch.

#include <memory>
#include <optional>
#include <string>

namespace ov::host {

/// What a probe of the input desktop found.
struct InputDesktopProbe {
  /// The input desktop's name ("" when it could not be read).
  std::string name;
  /// The name is known and differs from the calling thread's desktop.
  bool changed = false;
};

class InputDesktop {
 public:
  virtual ~InputDesktop() = default;
  /// The input desktop as seen from the calling thread; none when it cannot be opened.
  virtual std::optional<InputDesktopProbe> input_desktop_changed() = 0;
  /// Attaches the calling thread to the input desktop when it differs; true when this call
  /// switched.
  virtual bool switch_to_input_desktop() = 0;
  /// Asks for the secure attention sequence (Ctrl+Alt+Del).
  virtual void request_sas() = 0;
};

/// The X11 desktop: name "Default", never changed, no switch; `request_sas` logs the warning
/// "Ctrl+Alt+Del 在 X11 上无法由程序发出，已忽略" under `ov_host::desktop`.
std::shared_ptr<InputDesktop> x11_input_desktop();

/// The process's input desktop (the X11 one unless a test replaced it).
std::shared_ptr<InputDesktop> current_input_desktop();
/// Replaces the process's input desktop (null: the X11 one again); returns the previous one.
std::shared_ptr<InputDesktop> replace_input_desktop(std::shared_ptr<InputDesktop> desktop);

}  // namespace ov::host
