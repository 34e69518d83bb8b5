/*
 * Chooses the capture back end when a capturer is created. OV_CAPTURE, lowercased, forces the copy
 * back end or the shared-memory one. Otherwise the shared-memory back end is tried first, and the
 * copy back end is the fallback. Every log line that names a label ends with backend_note, so the
 * real X11 mechanism shows next to it.
 */
#include "capture/capturer.h"

#include <cstdlib>
#include <string>

#include "log/log.h"

namespace ov::capture {

namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    // Only ASCII letters change, so a value with other characters never matches "gdi" or "dxgi"
    // and falls to automatic mode.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string_view backend_note(bool gdi) {
  return gdi ? " (GDI = X11 GetImage)" : " (DXGI = X11 shared memory)";
}

std::expected<std::unique_ptr<Capturer>, CaptureError> Capturer::create(
    std::uint32_t output_index) {
  const auto log = ov::log::get("ov_capture");
  const char* raw = std::getenv("OV_CAPTURE");
  // An unset variable reads as empty, which means automatic mode.
  const std::string choice = raw ? ascii_lower(raw) : std::string();
  if (choice == "gdi") {
    auto made = make_copy_capturer();
    if (made) log->info("屏幕捕获后端：GDI（OV_CAPTURE=gdi）{}", backend_note(true));
    // A forced back end is not retried; its error goes to the caller as it is.
    return made;
  }
  if (choice == "dxgi") {
    auto made = make_shm_capturer(output_index);
    if (made) log->info("屏幕捕获后端：DXGI（OV_CAPTURE=dxgi）{}", backend_note(false));
    return made;
  }
  auto made = make_shm_capturer(output_index);
  if (made) {
    log->info("屏幕捕获后端：DXGI{}", backend_note(false));
    return made;
  }
  // The shared-memory error is only logged. If the fallback fails too, the caller sees only the
  // fallback's error.
  log->warn("DXGI 不可用（{}），回退 GDI（Win7/兼容模式）{}{}", made.error().display(),
            backend_note(false), backend_note(true));
  auto fallback = make_copy_capturer();
  if (fallback) log->info("屏幕捕获后端：GDI{}", backend_note(true));
  return fallback;
}

}  // namespace ov::capture
