#include "desktop/shell/lost_windows.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>

namespace ov::desktop {
namespace {

// All of these are touched on the loop's thread only: GDK's event filter, its idle and the
// error handler Xlib calls from the loop's requests.
XErrorHandler gdk_error_handler = nullptr;
GdkDisplay* watched_display = nullptr;

// The windows the server said were destroyed from outside, the newest last: an error about
// one may still come after GDK has forgotten it.
std::array<XID, 64> lost{};
std::size_t lost_next = 0;

// While GDK, GTK and the shell let go of a lost window (GDK frees the window's picture, which
// the server freed with the window), a GDK error trap of ours is open: it passes over the
// errors of every request made meanwhile, also those whose replies come late. A trap and not
// only our handler: while any trap is open GDK's own handler takes every error.
bool losing = false;

bool is_lost(XID id) { return std::find(lost.begin(), lost.end(), id) != lost.end(); }

gboolean loss_handled(gpointer) {
  // Every trap opened since ours has been closed by now: ours is the innermost.
  gdk_x11_display_error_trap_pop_ignored(watched_display);
  losing = false;
  return G_SOURCE_REMOVE;
}

// Destroys the widget of a lost toplevel while its window still has its frame clock: GTK,
// letting go of the widget, takes its pending style update and resize off that clock. Left
// to GDK, the notice first disposes of the clock with the window; GTK, destroying the widget
// after, then disconnects from and ends the updating of a clock that is gone. Called inside
// our trap: what GTK still asks of the X window fails there.
void destroy_lost_toplevel(GdkWindow* window) {
  gpointer owner = nullptr;
  gdk_window_get_user_data(window, &owner);
  // The widgets GTK itself destroys on such a notice: toplevels only.
  if (owner == nullptr || !GTK_IS_WIDGET(owner)) return;
  if (gtk_widget_get_parent(GTK_WIDGET(owner)) == nullptr) gtk_widget_destroy(GTK_WIDGET(owner));
}

// Sees every event before GDK does: a window GDK has not destroyed itself is lost.
GdkFilterReturn note_lost_windows(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type != DestroyNotify) return GDK_FILTER_CONTINUE;
  const XID id = event->xdestroywindow.window;
  GdkWindow* window = gdk_x11_window_lookup_for_display(watched_display, id);
  if (window == nullptr || gdk_window_is_destroyed(window)) return GDK_FILTER_CONTINUE;
  lost[lost_next] = id;
  lost_next = (lost_next + 1) % lost.size();
  if (!losing) {
    // The errors of requests made before this notice are taken now, by our handler: once a
    // trap is open GDK's takes them, and ends the program on those the trap does not cover.
    XSync(gdk_x11_display_get_xdisplay(watched_display), False);
    losing = true;
    gdk_x11_display_error_trap_push(watched_display);
    // Closed once GDK, GTK and the shell have let go of the window and redrawn the rest.
    g_idle_add_full(G_PRIORITY_LOW, &loss_handled, nullptr, nullptr);
  }
  destroy_lost_toplevel(window);
  return GDK_FILTER_CONTINUE;
}

// Takes the errors while no GDK trap is open: those of requests made before GDK read that
// the window was gone (WebKit's question about its monitor among them) say that one of our
// windows does not exist.
int on_x_error(Display* display, XErrorEvent* error) {
  // Neither lookup sends anything to the server, as an error handler must not.
  const auto id = static_cast<XID>(error->resourceid);
  const bool about_a_lost_window =
      (error->error_code == BadWindow || error->error_code == BadDrawable) && id != 0 &&
      (is_lost(id) || gdk_x11_window_lookup_for_display(watched_display, id) != nullptr);
  if (about_a_lost_window) return 0;
  return gdk_error_handler != nullptr ? gdk_error_handler(display, error) : 0;
}

}  // namespace

void survive_lost_windows() {
  GdkDisplay* display = gdk_display_get_default();
  if (watched_display != nullptr || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  watched_display = display;
  gdk_window_add_filter(nullptr, &note_lost_windows, nullptr);
  gdk_error_handler = XSetErrorHandler(&on_x_error);
}

}  // namespace ov::desktop
