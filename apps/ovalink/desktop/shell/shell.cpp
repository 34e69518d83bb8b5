#include "desktop/shell/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/folders.h"
#include "desktop/shell/bridge_script.h"
#include "desktop/shell/gobject_ptr.h"
#include "desktop/shell/graphics.h"
#include "desktop/shell/lost_windows.h"
#include "desktop/shell/page_delivery.h"
#include "desktop/shell/script_dialog.h"
#include "desktop/shell/tray_indicator.h"
#include "desktop/shell/window_shape.h"
#include "log/log.h"

namespace ov::desktop {
namespace {

constexpr std::string_view kScheme = "app";
constexpr std::string_view kOrigin = "app://ovalink/";
// Our pages load scripts, styles and pictures from our origin only; no inline script.
constexpr const char* kPageCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
// Channel ids of a window's page lie in [base, base + kChannelSpan): the base tells the
// shell which window a channel belongs to.
constexpr std::uint64_t kChannelSpan = 1'000'000'000;
// Channel messages the page has not yet answered; beyond this a message waits as the
// channel's one waiting message (a newer one replaces it), so a page that cannot keep up
// gets the newest picture next instead of a growing backlog, and never loses the last one.
constexpr int kChannelInFlight = 3;
// How long a caller off the event loop waits for an answer from it.
constexpr auto kLoopWait = std::chrono::seconds(5);

auto& shell_log() {
  static auto logger = log::get("ovalink_gui::shell");
  return logger;
}

bool is_our_page(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(kOrigin);
}

}  // namespace

struct Shell::Impl : std::enable_shared_from_this<Impl> {
  struct Window {
    Impl* owner = nullptr;
    std::size_t index = 0;
    WindowConfig config;
    // Null from the moment the window is destroyed from outside until it is made anew:
    // GTK frees both with the window.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitUserContentManager> content;
    // Bumped when a new document commits: answers and channels of the old one are dropped.
    std::atomic<std::uint64_t> document{0};
    // The shape a see-through window's page declared; none: the whole window.
    std::optional<std::vector<ShapeArea>> shape;
    // Compositing coming or going changes how the shape is applied.
    GdkScreen* composited_screen = nullptr;
    gulong composited_handler = 0;
    std::uint64_t channel_base() const { return (index + 1) * kChannelSpan; }

    /// Lets go of the window's widgets (and of what hangs on them): the window is gone.
    void forget_widgets() {
      if (composited_handler != 0)
        g_signal_handler_disconnect(composited_screen, composited_handler);
      composited_handler = 0;
      composited_screen = nullptr;
      window = nullptr;
      view = nullptr;
      shape.reset();
    }
  };

  /// One channel message and who hears the page's answer to it.
  struct ChannelMessage {
    std::vector<std::uint8_t> bytes;
    ChannelAnswer on_answer;
  };

  struct ChannelState {
    std::weak_ptr<Impl> owner;
    std::size_t window = 0;
    std::uint64_t document = 0;
    std::uint64_t id = 0;
    std::mutex lock;
    int in_flight = 0;                      // guarded by lock
    std::optional<ChannelMessage> waiting;  // guarded by lock
  };

  class Channel;

  ShellConfig config;
  std::thread::id loop_thread = std::this_thread::get_id();
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitSettings> settings;
  std::shared_ptr<PageRoads> roads = std::make_shared<PageRoads>();
  std::vector<std::unique_ptr<Window>> windows;
  std::unique_ptr<TrayIndicator> tray;
  std::atomic<int> exit_code{0};
  std::atomic<bool> running{false};
  bool hidden_pages_loaded = false;

  std::mutex channels_lock;
  std::map<std::uint64_t, std::shared_ptr<ChannelState>> channels;  // guarded by channels_lock

  ~Impl() {
    tray.reset();
    for (auto& w : windows) {
      GtkWidget* window = w->window;
      w->forget_widgets();  // first: the destroy below is ours, not one from outside
      if (window != nullptr) gtk_widget_destroy(window);
    }
  }

  bool on_loop() const { return std::this_thread::get_id() == loop_thread; }

  /// The window labelled `label` while it exists; nullptr for an unknown label and while a
  /// window destroyed from outside is being made anew.
  Window* find(std::string_view label) {
    for (auto& w : windows) {
      if (w->config.label == label) return w->window != nullptr ? w.get() : nullptr;
    }
    return nullptr;
  }

  // Runs `job` on the loop with this Impl, unless the shell is gone by then.
  void post(std::move_only_function<void(Impl&)> job) {
    using Job = std::move_only_function<void()>;
    auto* boxed = new Job([weak = weak_from_this(), job = std::move(job)]() mutable {
      if (auto self = weak.lock()) job(*self);
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Job*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<Job*>(data); });
  }

  // Runs `job` on the loop and waits for its value; `fallback` when the loop does not
  // answer in time.
  template <class T>
  T ask(std::move_only_function<T(Impl&)> job, T fallback) {
    if (on_loop()) return job(*this);
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post([promise, job = std::move(job)](Impl& self) mutable { promise->set_value(job(self)); });
    if (future.wait_for(kLoopWait) != std::future_status::ready) return fallback;
    return future.get();
  }

  void run_script(Window& w, const std::string& script) {
    if (w.view == nullptr) return;
    webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void reply(std::size_t window, std::uint64_t document, std::int64_t id, bool ok,
             const Json& value) {
    post([window, document, id, ok,
          text = value.dump(-1, ' ', false, Json::error_handler_t::replace)](Impl& self) {
      Window& w = *self.windows[window];
      if (w.document.load() != document) return;
      self.run_script(w, fmt::format("{}.reply({},{},{})", kBridgeNative, id, ok, text));
    });
  }

  void emit(std::string_view event, const Json& payload) {
    auto script = fmt::format("{}.event({},{})", kBridgeNative, Json(std::string(event)).dump(),
                              payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    post([script = std::move(script)](Impl& self) {
      for (auto& w : self.windows) {
        if (w->view != nullptr && is_our_page(webkit_web_view_get_uri(w->view))) {
          self.run_script(*w, script);
        }
      }
    });
  }

  // Records the channels a page passed as arguments: only those can be sent to.
  void note_channels(const Window& w, const Json& value) {
    if (value.is_array()) {
      for (const auto& item : value) note_channels(w, item);
      return;
    }
    if (!value.is_object()) return;
    auto it = value.find("__ovChannel");
    if (it != value.end() && it->is_number_unsigned() && value.size() == 1) {
      const auto id = it->get<std::uint64_t>();
      if (id <= w.channel_base() || id >= w.channel_base() + kChannelSpan) return;
      auto state = std::make_shared<ChannelState>();
      state->owner = weak_from_this();
      state->window = w.index;
      state->document = w.document.load();
      state->id = id;
      std::lock_guard lock(channels_lock);
      channels.try_emplace(id, std::move(state));
      return;
    }
    for (const auto& [key, item] : value.items()) note_channels(w, item);
  }

  void forget_channels(const Window& w) {
    std::lock_guard lock(channels_lock);
    std::erase_if(channels, [&](const auto& entry) { return entry.second->window == w.index; });
  }

  /// Hands the window to the pointer for moving, but only while button 1 is still down:
  /// a move begun after the release would follow the pointer with no button held.
  static void begin_move_drag(Window& w) {
    GdkWindow* gdk_window = gtk_widget_get_window(w.window);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (gdk_window == nullptr || pointer == nullptr) return;
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
  }

  void on_message(Window& w, const std::string& text) {
    if (w.view == nullptr) return;  // a message of a page whose window is gone
    // The bridge answers only our own pages.
    if (!is_our_page(webkit_web_view_get_uri(w.view))) {
      shell_log()->warn("忽略非本程序页面的调用（窗口 {}）", w.config.label);
      return;
    }
    auto message = Json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("k") || !message["k"].is_string() ||
        !message.contains("id") || !message["id"].is_number_integer()) {
      return;
    }
    const auto kind = message["k"].get<std::string>();
    const auto id = message["id"].get<std::int64_t>();
    const auto document = w.document.load();
    if (kind == "fullscreen") {
      const bool on = message.value("on", false);
      on ? gtk_window_fullscreen(GTK_WINDOW(w.window))
         : gtk_window_unfullscreen(GTK_WINDOW(w.window));
      reply(w.index, document, id, true, nullptr);
      return;
    }
    if (kind == "drag") {
      begin_move_drag(w);
      reply(w.index, document, id, true, nullptr);
      return;
    }
    if (kind == "shape") {
      auto areas = w.config.transparent && message.contains("areas") ? parse_shape(message["areas"])
                                                                     : std::nullopt;
      if (!areas) {
        reply(w.index, document, id, false, "窗口形状无效");
        return;
      }
      w.shape = std::move(*areas);
      apply_window_shape(w.window, *w.shape);
      reply(w.index, document, id, true, nullptr);
      return;
    }
    if (kind != "invoke" || !message.contains("cmd") || !message["cmd"].is_string()) return;
    CommandCall call;
    call.name = message["cmd"].get<std::string>();
    call.args = message.contains("args") ? std::move(message["args"]) : Json::object();
    call.window = std::string(w.config.label);
    note_channels(w, call.args);
    call.answer = [weak = weak_from_this(), window = w.index, document, id](CommandResult result) {
      auto self = weak.lock();
      if (!self) return;
      if (result) {
        self->reply(window, document, id, true, *result);
      } else {
        self->reply(window, document, id, false, Json(result.error()));
      }
    };
    const bool handled = config.on_invoke && config.on_invoke(call);
    if (!handled) reply(w.index, document, id, false, fmt::format("未知命令：{}", call.name));
  }

  void make_context() {
    GObjectPtr<WebKitWebsiteDataManager> manager;
    if (auto made = make_folders(config.data_dir, 0700); made) {
      const auto data = (config.data_dir / "webview").string();
      const auto cache = (config.data_dir / "webview-cache").string();
      manager.reset(webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    } else {
      // The pages still work; only what they store is lost at exit.
      shell_log()->warn("无法创建数据目录 {}: {}，页面存储仅保留到退出",
                        made.error().folder.string(), std::strerror(made.error().error));
      manager.reset(webkit_website_data_manager_new_ephemeral());
    }
    context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    if (!config.page_extension_dir.empty()) {
      webkit_web_context_set_web_extensions_directory(context.get(),
                                                      config.page_extension_dir.c_str());
    }
    // Our pages come from the program itself: a memory cache would only keep copies of them
    // and of every picture the viewer has shown.
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    settings.reset(webkit_settings_new());
    if (!hardware_gl_present()) {
      // Without a GPU WebKit's compositing runs on a software GL renderer (even "on demand"
      // took a page there), several times slower than the engine's own painting and with
      // rendering threads and memory of its own: the pages are never composited. With a GPU
      // the engine's default (always composited) stays.
      webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      shell_log()->info("未发现硬件 GL：页面不经合成绘制");
    }
    webkit_web_context_register_uri_scheme(context.get(), kScheme.data(), &Impl::serve, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const WebAsset* asset = nullptr;
    if (is_our_page(uri)) {
      std::string_view path = webkit_uri_scheme_request_get_path(request);
      if (path.starts_with('/')) path.remove_prefix(1);
      if (path.empty()) path = "index.html";
      asset = find_web_asset(self.config.assets, path);
    }
    if (asset == nullptr) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
    const std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kPageCsp);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (w.owner->config.on_close_request) w.owner->config.on_close_request(w.config.label);
    return TRUE;  // the window is kept in every case
  }

  // A window can still be destroyed from outside: another X client (or a window manager
  // killing it) destroys its X window, and the widget and its web view are then destroyed
  // (lost_windows.h).
  // The window is forgotten at once, made anew, hidden, with its page loading, and the loss
  // is then handled as a close request of that window (a viewer's session ends as its close
  // would end it). Our own destruction at exit is no loss: the widget is forgotten first.
  static void on_destroyed(GtkWidget* widget, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (w.window != widget) return;
    w.forget_widgets();
    ++w.document;  // answers and channel messages for the lost page are dropped
    w.owner->forget_channels(w);
    shell_log()->warn("窗口 {} 被外部销毁：重新创建，并按关闭该窗口处理", w.config.label);
    w.owner->post([index = w.index](Impl& self) {
      Window& lost = *self.windows[index];
      if (lost.window == nullptr) {
        self.build_window(lost);
        self.load_page(lost);
      }
      if (self.config.on_close_request) self.config.on_close_request(lost.config.label);
    });
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto& w = *static_cast<Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    w.owner->on_message(w, message);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Our windows show our pages only.
    if (!is_our_page(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (view != w.view) return;  // the view of a window destroyed from outside
    if (event == WEBKIT_LOAD_FINISHED && w.config.visible) w.owner->load_hidden_pages();
    if (event != WEBKIT_LOAD_COMMITTED) return;
    ++w.document;
    w.owner->forget_channels(w);
  }

  void load_page(Window& w) {
    if (w.view == nullptr) return;
    webkit_web_view_load_uri(w.view, fmt::format("{}{}", kOrigin, w.config.page).c_str());
  }

  // The pages of hidden windows load once a shown window's page has: they would otherwise
  // compete with it for the first paint.
  void load_hidden_pages() {
    if (hidden_pages_loaded) return;
    hidden_pages_loaded = true;
    for (auto& w : windows) {
      if (!w->config.visible) load_page(*w);
    }
  }

  // A window the user cannot resize is held at exactly `size` by equal minimum and maximum
  // hints (a non-resizable GTK window would take its web view's natural size instead).
  static void fix_size_limits(Window& w, WindowSize size) {
    GdkGeometry hints{};
    auto mask = GdkWindowHints{};
    if (!w.config.resizable) {
      hints.min_width = hints.max_width = size.width;
      hints.min_height = hints.max_height = size.height;
      mask = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
    } else if (w.config.min_size) {
      hints.min_width = w.config.min_size->width;
      hints.min_height = w.config.min_size->height;
      mask = GDK_HINT_MIN_SIZE;
    } else {
      return;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, mask);
  }

  void make_window(std::size_t index, const WindowConfig& cfg) {
    auto w = std::make_unique<Window>();
    w->owner = this;
    w->index = index;
    w->config = cfg;
    w->content.reset(webkit_user_content_manager_new());
    const auto script = bridge_script(cfg.label, w->channel_base());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content.get(), user_script);
    webkit_user_script_unref(user_script);
    const std::string handler(kBridgeHandler);
    g_signal_connect(w->content.get(), ("script-message-received::" + handler).c_str(),
                     G_CALLBACK(&Impl::on_script_message), w.get());
    webkit_user_content_manager_register_script_message_handler(w->content.get(), handler.c_str());
    build_window(*w);
    if (cfg.visible) {
      load_page(*w);
      gtk_widget_show(w->window);
    }
    windows.push_back(std::move(w));
  }

  /// A web view that exists now, to share its web process; nullptr when there is none.
  WebKitWebView* live_view() const {
    for (const auto& w : windows) {
      if (w->view != nullptr) return w->view;
    }
    return nullptr;
  }

  /// Makes `w`'s GTK window and web view, realized and hidden, without loading the page.
  void build_window(Window& w) {
    const WindowConfig& cfg = w.config;
    // Every window after the first shares its web process (and so its context): one process
    // instead of three (a crash there takes all three pages, which the application could
    // not go on without anyway).
    WebKitWebView* related = live_view();
    w.view = related == nullptr
                 ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                                "settings", settings.get(), "user-content-manager",
                                                w.content.get(), nullptr))
                 : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                "settings", settings.get(), "user-content-manager",
                                                w.content.get(), nullptr));
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &w);
    answer_script_dialogs(w.view, &config.title);

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w.window = GTK_WIDGET(window);
    gtk_window_set_title(window, config.title.c_str());
    // The role lets X clients (window managers, our tests) tell the windows apart.
    gtk_window_set_role(window, std::string(cfg.label).c_str());
    gtk_window_set_default_size(window, cfg.size.width, cfg.size.height);
    fix_size_limits(w, cfg.size);
    if (cfg.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window, cfg.decorated);
    gtk_window_set_keep_above(window, cfg.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, !cfg.in_taskbar);
    gtk_window_set_skip_pager_hint(window, !cfg.in_taskbar);
    if (cfg.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(w.window);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
        gtk_widget_set_visual(w.window, visual);
      gtk_widget_set_app_paintable(w.window, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w.view, &clear);
      w.composited_screen = screen;
      w.composited_handler =
          g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer data) {
                             auto& self = *static_cast<Window*>(data);
                             if (self.shape) apply_window_shape(self.window, *self.shape);
                           }),
                           &w);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w.view));
    g_signal_connect(w.window, "delete-event", G_CALLBACK(&Impl::on_delete), &w);
    g_signal_connect(w.window, "destroy", G_CALLBACK(&Impl::on_destroyed), &w);
    gtk_widget_show(GTK_WIDGET(w.view));
    // Hidden windows exist from the start (their pages load and hear events).
    gtk_widget_realize(w.window);
  }
};

class Shell::Impl::Channel final : public FrameChannel {
 public:
  explicit Channel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

  bool send(std::span<const std::uint8_t> message, ChannelAnswer on_answer) override {
    auto owner = state_->owner.lock();
    if (!owner || !alive(*owner)) return false;
    ChannelMessage next{std::vector<std::uint8_t>(message.begin(), message.end()),
                        std::move(on_answer)};
    {
      std::unique_lock lock(state_->lock);
      if (state_->in_flight >= kChannelInFlight) {
        // The page is behind: this one waits for a place, replacing one still waiting.
        auto replaced = std::exchange(state_->waiting, std::move(next));
        lock.unlock();
        if (replaced && replaced->on_answer) {
          owner->post([done = std::move(replaced->on_answer)](Impl&) { done(nullptr); });
        }
        return true;
      }
      ++state_->in_flight;
    }
    owner->post([state = state_, next = std::move(next)](Impl& self) mutable {
      deliver(self, state, std::move(next));
    });
    return true;
  }

 private:
  /// Hands `message`, which holds one of the channel's places, to the page (on the loop);
  /// once the page has answered for it, the waiting message takes the place.
  static void deliver(Impl& self, const std::shared_ptr<ChannelState>& state,
                      ChannelMessage message) {
    Window& w = *self.windows[state->window];
    if (w.document.load() != state->document || w.view == nullptr) {
      // The page is gone: so is the channel, with what waits on it.
      std::lock_guard lock(state->lock);
      --state->in_flight;
      state->waiting.reset();
      return;
    }
    deliver_to_page(w.view, self.roads, state->id, std::move(message.bytes),
                    [state, on_answer = std::move(message.on_answer)](const Json& answer) mutable {
                      if (on_answer) on_answer(answer);
                      std::optional<ChannelMessage> next;
                      {
                        std::lock_guard lock(state->lock);
                        next = std::exchange(state->waiting, std::nullopt);
                        if (!next) --state->in_flight;  // otherwise the waiting one takes the place
                      }
                      auto owner = state->owner.lock();
                      if (next && owner) deliver(*owner, state, std::move(*next));
                    });
  }

  bool alive(Impl& owner) {
    std::lock_guard lock(owner.channels_lock);
    auto it = owner.channels.find(state_->id);
    return it != owner.channels.end() && it->second == state_;
  }

  std::shared_ptr<ChannelState> state_;
};

Result<std::unique_ptr<Shell>> Shell::create(ShellConfig config) {
  for (const auto& window : config.windows) {
    if (find_web_asset(config.assets, window.page) == nullptr) {
      return std::unexpected(
          Error(fmt::format("窗口 {} 的页面 {} 不在程序内", window.label, window.page)));
    }
  }
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return std::unexpected(Error("无法打开图形显示（DISPLAY）"));
  }
  survive_lost_windows();
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  impl->make_context();
  if (!impl->config.icon_png.empty()) {
    if (auto icon = pixbuf_from_png(impl->config.icon_png)) {
      gtk_window_set_default_icon(icon.get());
    }
  }
  for (std::size_t i = 0; i < impl->config.windows.size(); ++i) {
    impl->make_window(i, impl->config.windows[i]);
  }
  const auto& windows = impl->config.windows;
  if (std::none_of(windows.begin(), windows.end(), [](const auto& w) { return w.visible; })) {
    impl->load_hidden_pages();
  }
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

int Shell::run() {
  impl_->loop_thread = std::this_thread::get_id();
  if (impl_->config.on_ready) {
    impl_->post([this](Impl&) { impl_->config.on_ready(*this); });
  }
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  return impl_->exit_code.load();
}

void Shell::post(std::move_only_function<void()> job) {
  impl_->post([job = std::move(job)](Impl&) mutable { job(); });
}

Result<void> Shell::create_tray(TrayConfig tray) {
  auto made = TrayIndicator::create(std::move(tray), impl_->config.icon_png,
                                    impl_->config.data_dir / "icons");
  if (!made) return std::unexpected(made.error());
  impl_->tray = std::move(*made);
  return {};
}

void Shell::emit(std::string_view event, const Json& payload) { impl_->emit(event, payload); }

namespace {
// A window request: posted to the loop, skipped when the label names no window.
template <class F>
void window_request(const std::shared_ptr<Shell::Impl>& impl, std::string_view label, F op) {
  impl->post([label = std::string(label), op = std::move(op)](Shell::Impl& self) mutable {
    if (auto* w = self.find(label)) op(GTK_WINDOW(w->window));
  });
}
}  // namespace

void Shell::show_window(std::string_view window) {
  window_request(impl_, window, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

void Shell::hide_window(std::string_view window) {
  window_request(impl_, window, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

void Shell::focus_window(std::string_view window) {
  window_request(impl_, window, [](GtkWindow* w) {
    gtk_window_deiconify(w);
    gtk_window_present(w);
  });
}

void Shell::set_window_title(std::string_view window, std::string title) {
  window_request(impl_, window, [title = std::move(title)](GtkWindow* w) {
    gtk_window_set_title(w, title.c_str());
  });
}

void Shell::set_fullscreen(std::string_view window, bool on) {
  window_request(impl_, window, [on](GtkWindow* w) {
    on ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w);
  });
}

std::expected<void, std::string> Shell::resize_window(std::string_view window, int width,
                                                      int height) {
  using Outcome = std::expected<void, std::string>;
  if (width <= 0 || height <= 0) {
    return std::unexpected(fmt::format("窗口尺寸无效：{}×{}", width, height));
  }
  return impl_->ask<Outcome>(
      [label = std::string(window), width, height](Impl& self) -> Outcome {
        auto* w = self.find(label);
        if (w == nullptr) return std::unexpected(fmt::format("没有窗口：{}", label));
        if (!w->config.resizable) Impl::fix_size_limits(*w, WindowSize{width, height});
        gtk_window_resize(GTK_WINDOW(w->window), width, height);
        return {};
      },
      std::unexpected(std::string("界面无响应，无法调整窗口大小")));
}

bool Shell::window_visible(std::string_view window) {
  return impl_->ask<bool>(
      [label = std::string(window)](Impl& self) {
        auto* w = self.find(label);
        return w != nullptr && gtk_widget_get_visible(w->window) != FALSE;
      },
      false);
}

std::shared_ptr<FrameChannel> Shell::frame_channel(const Json& argument) {
  if (!argument.is_object()) return nullptr;
  auto it = argument.find("__ovChannel");
  if (it == argument.end() || !it->is_number_unsigned()) return nullptr;
  std::lock_guard lock(impl_->channels_lock);
  auto found = impl_->channels.find(it->get<std::uint64_t>());
  if (found == impl_->channels.end()) return nullptr;
  return std::make_shared<Impl::Channel>(found->second);
}

std::optional<std::filesystem::path> Shell::choose_file(std::string title) {
  using Choice = std::optional<std::filesystem::path>;
  if (impl_->on_loop()) return std::nullopt;  // would wait on itself
  auto promise = std::make_shared<std::promise<Choice>>();
  auto future = promise->get_future();
  impl_->post([promise, title = std::move(title)](Impl& self) {
    GtkWindow* parent = nullptr;
    if (auto* main = self.find(kMainWindow)) parent = GTK_WINDOW(main->window);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* held = new std::shared_ptr<std::promise<Choice>>(promise);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto& result = *static_cast<std::shared_ptr<std::promise<Choice>>*>(data);
          Choice choice;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              choice = std::filesystem::path(name);
              g_free(name);
            }
          }
          result->set_value(std::move(choice));
          g_object_unref(dialog);
        }),
        held,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<std::promise<Choice>>*>(data);
        },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // The user takes as long as they like; the loop ending ends the wait.
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (!impl_->running.load()) return std::nullopt;
  }
  return future.get();
}

void Shell::exit(int code) {
  impl_->exit_code = code;
  impl_->post([](Impl&) { gtk_main_quit(); });
}

}  // namespace ov::desktop
