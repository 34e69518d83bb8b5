#include "desktop/shell/tray_indicator.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/folders.h"
#include "log/log.h"

namespace ov::desktop {

GObjectPtr<GdkPixbuf> pixbuf_from_png(std::string_view png) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) != FALSE;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr) != FALSE;
  if (!written || !closed) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) return nullptr;
  return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

namespace {

// The theme's icon, when ours cannot be stored.
constexpr const char* kStockIcon = "application-x-executable";

[[nodiscard]] Result<void> store_icon(std::string_view png, const std::filesystem::path& file) {
  if (auto made = make_folders(file.parent_path(), 0700); !made) {
    return std::unexpected(
        Error(fmt::format("无法创建图标目录 {}: {}", made.error().folder.string(),
                          std::strerror(made.error().error))));
  }
  const auto temp = file.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(Error(fmt::format("无法写入图标 {}: {}", temp, std::strerror(errno))));
  }
  std::size_t done = 0;
  while (done < png.size()) {
    const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != png.size() || std::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(Error(fmt::format("无法写入图标 {}", file.string())));
  }
  return {};
}

}  // namespace

struct TrayIndicator::Impl {
  struct Item {
    Impl* owner = nullptr;
    std::string id;
  };
  TrayConfig config;
  GObjectPtr<AppIndicator> indicator;
  GtkWidget* menu = nullptr;
  std::vector<std::unique_ptr<Item>> items;

  ~Impl() {
    // The indicator holds the menu: it goes first.
    indicator.reset();
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);  // the reference taken when it was made
    }
  }

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto& item = *static_cast<Item*>(data);
    if (item.owner->config.on_item) item.owner->config.on_item(item.id);
  }
};

Result<std::unique_ptr<TrayIndicator>> TrayIndicator::create(
    TrayConfig config, std::string_view icon_png, const std::filesystem::path& icon_dir) {
  // The icon is named by its absolute file, not through an icon theme path: with no session
  // bus the indicator falls back to a status icon whose search of the theme path reads one
  // entry past the end of GTK's path array (a crash under the address checker).
  const auto icon_file = icon_dir / (config.id + ".png");
  std::string icon_name = icon_file.string();
  if (icon_png.empty()) {
    icon_name = kStockIcon;
  } else if (auto stored = store_icon(icon_png, icon_file); !stored) {
    log::get("ovalink_gui::shell")->warn("{}，托盘使用系统图标", stored.error().chain(": "));
    icon_name = kStockIcon;
  }
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->indicator.reset(app_indicator_new(impl->config.id.c_str(), icon_name.c_str(),
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!impl->indicator) return std::unexpected(Error("无法创建托盘图标"));
  app_indicator_set_title(impl->indicator.get(), impl->config.tooltip.c_str());
  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  GtkWidget* first = nullptr;
  for (const auto& entry : impl->config.items) {
    auto item = std::make_unique<Impl::Item>();
    item->owner = impl.get();
    item->id = entry.id;
    GtkWidget* widget = gtk_menu_item_new_with_label(entry.text.c_str());
    g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_activate), item.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
    if (first == nullptr) first = widget;
    impl->items.push_back(std::move(item));
  }
  gtk_widget_show_all(impl->menu);
  app_indicator_set_menu(impl->indicator.get(), GTK_MENU(impl->menu));
  // The indicator has no click signal: a middle click (the host's secondary activation)
  // plays the first item, which is also the icon's primary action.
  if (first != nullptr) app_indicator_set_secondary_activate_target(impl->indicator.get(), first);
  app_indicator_set_status(impl->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIndicator>(new TrayIndicator(std::move(impl)));
}

TrayIndicator::TrayIndicator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIndicator::~TrayIndicator() = default;

}  // namespace ov::desktop
