#pragma once
// Internal to the shell: surviving a window that another X client destroys. The server
// answers what was already on its way for such a window with errors: BadWindow or
// BadDrawable (WebKit asks for its window's monitor as soon as the window is unmapped,
// before GDK has read that it is gone), RenderBadPicture when GDK then frees the window's
// picture the server has already freed with it. GDK ends the whole program on any error it
// did not expect.

namespace ov::desktop {

/// From now on the toplevel widget of a window destroyed from outside is destroyed on the
/// server's notice, before GDK reads it (GDK would first dispose of the window's frame clock,
/// which GTK needs to let go of the widget), and these errors are passed over: an error that
/// says one of this program's windows no longer exists, and any error of a request made
/// before the program had finished with such a window. Every other error goes to GDK as
/// before. Call after the display is open, on the loop's thread; a second call changes
/// nothing.
void survive_lost_windows();

}  // namespace ov::desktop
