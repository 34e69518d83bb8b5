#pragma once
// Internal to the shell: surviving a window that another X client destroys. The server
// answers what was already on its way for such a window with errors: BadWindow or
// BadDrawable (WebKit asks for its window's monitor as soon as the window is unmapped,
// before GDK has read that it is gone), RenderBadPicture when GDK then frees the window's
// picture the server has already freed with it. GDK ends the whole program on any error it
// did not expect.

namespace ov::desktop {

/// From now on these errors are passed over: an error that says one of this program's
/// windows no longer exists, and any error of a request made before GDK had finished with a
/// window destroyed from outside (GDK learns of the loss from the server's notice and
/// destroys the widget). Every other error goes to GDK as before. Call after the display is
/// open, on the loop's thread; a second call changes nothing.
void pass_over_errors_of_lost_windows();

}  // namespace ov::desktop
