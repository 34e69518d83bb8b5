// A GTK module the window tests load into the real program (GTK_MODULES): it answers, on the
// Unix socket named by OV_PAGE_PROBE, where an element of a window's page or a button of the
// engine's own dialogs lies on the screen, so that a test clicks what the page shows wherever
// the fonts put it. One JSON request per line, one JSON answer per line:
//   {"window":"main","element":"#btn-copy-perm"} → the element's box, its text, whether it
//       is enabled and whether a click at its centre reaches it; null when there is none;
//   {"window":"main","button":"OK"} → the shown GTK button with that label; null when none.
// Boxes are in root-window pixels. Built only for the tests; the program knows nothing of it.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

using Json = nlohmann::json;

/// The page's answer for `selector` (a JSON string literal): null when nothing matches. Runs
/// in a world of its own, so the page's scripts never see it.
std::string element_script(const std::string& selector_literal) {
  return "(() => {"
         "  const e = document.querySelector(" +
         selector_literal +
         ");"
         "  if (!e) return null;"
         "  const r = e.getBoundingClientRect();"
         "  const cx = r.left + r.width / 2, cy = r.top + r.height / 2;"
         "  const hit = document.elementFromPoint(cx, cy);"
         "  return {x: r.left, y: r.top, width: r.width, height: r.height,"
         "          text: e.textContent, enabled: !e.disabled,"
         "          reachable: r.width > 0 && r.height > 0 && !!hit && e.contains(hit)};"
         "})()";
}

/// One test's connection, kept by its reader and by each answer still being worked out for
/// it; closed when the last of them lets go. Counted by hand: a std::shared_ptr's count made
/// here would be released through the program's own, checked, copy of the standard library,
/// which cannot recognise this module's objects.
struct Client {
  int fd;
  int holders = 1;
  std::string pending;

  static Client* hold(Client* client) {
    ++client->holders;
    return client;
  }
  static void release(Client* client) {
    if (--client->holders > 0) return;
    ::close(client->fd);
    delete client;
  }

  void answer(const Json& reply) const {
    const std::string line = reply.dump() + "\n";
    for (std::size_t off = 0; off < line.size();) {
      const ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the test went away
      off += static_cast<std::size_t>(n);
    }
  }
};

GtkWindow* window_of_role(const std::string& role) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* at = all; at != nullptr && found == nullptr; at = at->next) {
    auto* window = GTK_WINDOW(at->data);
    const char* own = gtk_window_get_role(window);
    if (own != nullptr && role == own) found = window;
  }
  g_list_free(all);
  return found;
}

/// Where `widget`'s top-left corner lies on the root window.
bool root_origin(GtkWidget* widget, int& x, int& y) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkWindow* window = gtk_widget_get_window(top);
  int in_top_x = 0, in_top_y = 0;
  if (window == nullptr ||
      !gtk_widget_translate_coordinates(widget, top, 0, 0, &in_top_x, &in_top_y)) {
    return false;
  }
  gdk_window_get_origin(window, &x, &y);
  x += in_top_x;
  y += in_top_y;
  return true;
}

/// Every widget under `widget`, its internal children included, depth first.
void each_widget(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
  visit(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer list) {
        *static_cast<GList**>(list) = g_list_prepend(*static_cast<GList**>(list), child);
      },
      &children);
  children = g_list_reverse(children);
  for (GList* at = children; at != nullptr; at = at->next) each_widget(GTK_WIDGET(at->data), visit);
  g_list_free(children);
}

WebKitWebView* web_view_in(GtkWindow* window) {
  WebKitWebView* view = nullptr;
  each_widget(GTK_WIDGET(window), [&](GtkWidget* widget) {
    if (view == nullptr && WEBKIT_IS_WEB_VIEW(widget)) view = WEBKIT_WEB_VIEW(widget);
  });
  return view;
}

/// A label as shown: without its mnemonic marks.
std::string shown_label(const char* label) {
  std::string out;
  for (const char* c = label; *c != '\0'; ++c) {
    if (*c == '_' && c[1] != '_') continue;
    out += *c;
  }
  return out;
}

/// Whether `widget` has been given its place inside its window yet: a dialog's buttons are
/// drawable a moment before, at a place outside it.
bool laid_out(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0;
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  return gtk_widget_get_mapped(widget) && width > 1 && height > 1 &&
         gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y) && x >= 0 && y >= 0 &&
         x + width <= gtk_widget_get_allocated_width(top) &&
         y + height <= gtk_widget_get_allocated_height(top);
}

Json button_box(GtkWindow* window, const std::string& label) {
  Json found = nullptr;
  each_widget(GTK_WIDGET(window), [&](GtkWidget* widget) {
    if (!found.is_null() || !GTK_IS_BUTTON(widget) || !gtk_widget_is_drawable(widget)) return;
    const char* own = gtk_button_get_label(GTK_BUTTON(widget));
    int x = 0, y = 0;
    if (own == nullptr || shown_label(own) != label || !root_origin(widget, x, y)) return;
    found = Json{{"x", x},
                 {"y", y},
                 {"width", gtk_widget_get_allocated_width(widget)},
                 {"height", gtk_widget_get_allocated_height(widget)},
                 {"text", label},
                 {"enabled", gtk_widget_is_sensitive(widget) != FALSE},
                 {"reachable", laid_out(widget)}};
  });
  return found;
}

/// The page's answer to an element request, its box moved to root-window pixels.
void answer_element(WebKitWebView* view, GAsyncResult* result, const Client& client) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
  if (value == nullptr) {
    client.answer(Json{{"error", error != nullptr ? error->message : "?"}});
    if (error != nullptr) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  Json box = text != nullptr ? Json::parse(text, nullptr, false) : Json(nullptr);
  g_free(text);
  g_object_unref(value);
  int x = 0, y = 0;
  if (box.is_object() && root_origin(GTK_WIDGET(view), x, y)) {
    // The page's box in CSS pixels from the view's corner (no zoom: one CSS pixel a pixel).
    box["x"] = x + box.value("x", 0.0);
    box["y"] = y + box.value("y", 0.0);
  }
  client.answer(box);
}

void element_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* client = static_cast<Client*>(data);
  answer_element(WEBKIT_WEB_VIEW(source), result, *client);
  Client::release(client);
}

void handle_request(Client& client, const std::string& line) {
  const Json request = Json::parse(line, nullptr, false);
  if (!request.is_object() || !request.contains("window") || !request["window"].is_string()) {
    client.answer(Json{{"error", "bad request"}});
    return;
  }
  GtkWindow* window = window_of_role(request["window"].get<std::string>());
  if (window == nullptr) {
    client.answer(nullptr);
    return;
  }
  if (request.contains("button") && request["button"].is_string()) {
    client.answer(button_box(window, request["button"].get<std::string>()));
    return;
  }
  WebKitWebView* view = web_view_in(window);
  if (!request.contains("element") || !request["element"].is_string() || view == nullptr) {
    client.answer(Json{{"error", "bad request"}});
    return;
  }
  const std::string script = element_script(request["element"].dump());
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, "ov-page-probe", nullptr, nullptr,
                                      element_evaluated, Client::hold(&client));
}

gboolean client_readable(gint fd, GIOCondition, gpointer data) {
  auto& client = *static_cast<Client*>(data);
  char chunk[4096];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) return G_SOURCE_REMOVE;
  client.pending.append(chunk, static_cast<std::size_t>(n));
  for (auto end = client.pending.find('\n'); end != std::string::npos;
       end = client.pending.find('\n')) {
    const std::string line = client.pending.substr(0, end);
    client.pending.erase(0, end + 1);
    handle_request(client, line);
  }
  return G_SOURCE_CONTINUE;
}

gboolean test_connected(gint listener, GIOCondition, gpointer) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return G_SOURCE_CONTINUE;
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, client_readable, new Client{fd, 1, {}},
                     [](gpointer data) { Client::release(static_cast<Client*>(data)); });
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  const char* path = std::getenv("OV_PAGE_PROBE");
  if (path == nullptr) return;
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof at.sun_path) return;
  std::strcpy(at.sun_path, path);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 4) != 0) {
    if (listener >= 0) ::close(listener);
    return;
  }
  g_unix_fd_add(listener, G_IO_IN, test_connected, nullptr);
}
