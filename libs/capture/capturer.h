#pragma once
// The screen capturer. Two back ends: the damage-driven shared-memory grab (the normal
// one, selected as "dxgi") and a plain full-screen copy ("gdi") that never waits for a
// change. A capturer has no threads of its own and lives on the thread that made it.
// The X display comes from DISPLAY.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "capture/capture_error.h"
#include "capture/capture_frame.h"

namespace ov::capture {

class Capturer {
 public:
  virtual ~Capturer() = default;

  /// Makes a capturer for `output_index`; OV_CAPTURE ("gdi"/"dxgi", any letter case)
  /// forces a back end, anything else tries "dxgi" and falls back to "gdi". Logs the
  /// choice under `ov_capture`. Errors: the forced back end's error, or in automatic mode
  /// the "gdi" error when both fail.
  [[nodiscard]] static std::expected<std::unique_ptr<Capturer>, CaptureError> create(
      std::uint32_t output_index);

  /// Waits up to `timeout_ms` for a picture. Errors: Timeout (no change), AccessLost,
  /// Capture, Init, ResolutionChanged (call rebuild()).
  [[nodiscard]] virtual std::expected<CaptureFrame, CaptureError> grab(
      std::uint32_t timeout_ms) = 0;
  /// Sets the capturer up again at the current screen size; on failure it stays as it was.
  [[nodiscard]] virtual std::expected<void, CaptureError> rebuild() = 0;
  virtual bool is_gdi() const = 0;
  /// The capture size (width, height) in pixels.
  virtual std::pair<std::uint32_t, std::uint32_t> size() const = 0;
  /// The captured output's top-left desktop coordinate; (0, 0) for the "gdi" back end.
  virtual std::pair<std::int32_t, std::int32_t> desktop_origin() const = 0;
};

/// What really runs behind a back-end label on this system. Log lines that name the label
/// end with it, so the kept labels stay as they are and an operator still reads the truth:
/// " (DXGI = X11 shared memory)", or " (GDI = X11 GetImage)" when `gdi`.
std::string_view backend_note(bool gdi);

/// The primary screen's (width, height) in pixels. Errors: Init.
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, CaptureError> screen_size();

/// The damage-driven shared-memory back end for `output_index`. Errors: Init.
[[nodiscard]] std::expected<std::unique_ptr<Capturer>, CaptureError> make_shm_capturer(
    std::uint32_t output_index);
/// The full-copy back end. Errors: Init.
[[nodiscard]] std::expected<std::unique_ptr<Capturer>, CaptureError> make_copy_capturer();

}  // namespace ov::capture
