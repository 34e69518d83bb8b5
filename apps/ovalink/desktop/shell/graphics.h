#pragma once
// Internal to the shell: what the machine offers WebKit for drawing.

namespace ov::desktop {

/// Whether a hardware GL renderer can be present: a DRM render node (/dev/dri/renderD*) the
/// process may open, and Mesa not told to render in software (LIBGL_ALWAYS_SOFTWARE).
/// Without one, GL is Mesa's software renderer.
bool hardware_gl_present();

}  // namespace ov::desktop
