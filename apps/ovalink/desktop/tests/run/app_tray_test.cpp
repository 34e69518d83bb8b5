// The application's tray icon as the shell's indicator builds it on a private screen: its
// menu lists "打开主窗口", "断开连接" and "退出" in that order, and choosing each item does
// what the tray handlers say.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "apps/ovalink/desktop/tests/support/x_windows.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/run/handlers.h"
#include "desktop/shell/icon.h"
#include "desktop/shell/tray_indicator.h"
#include "runtime/runtime.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace ov::desktop {
namespace {

using testing::RecordingAppHandle;
using testing::WindowRequest;

/// The items of every menu GTK holds now, as (label, widget), in menu order.
std::vector<std::pair<std::string, GtkMenuItem*>> menu_items() {
  std::vector<std::pair<std::string, GtkMenuItem*>> out;
  // GTK owns the windows in this list, and only the list itself is freed at the end. Each menu
  // sits inside a toplevel window of its own, so walking the toplevels finds every menu.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* window = toplevels; window != nullptr; window = window->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window->data));
    // A toplevel counts only if its single child is a menu; any other window is passed over.
    if (child == nullptr || !GTK_IS_MENU(child)) continue;
    // A fresh list in the menu's own order. It is freed after each menu, so the items stay in menu
    // order.
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* item = items; item != nullptr; item = item->next) {
      if (!GTK_IS_MENU_ITEM(item->data)) continue;
      auto* menu_item = GTK_MENU_ITEM(item->data);
      out.emplace_back(gtk_menu_item_get_label(menu_item), menu_item);
    }
    g_list_free(items);
  }
  g_list_free(toplevels);
  return out;
}

TEST(AppTray, ItsMenuListsTheThreeItemsInOrderAndEachDoesItsJob) {
  // The private screen, the bus guard and the GTK init come first, because GTK needs a display
  // before any widget exists.
  ov::testing::Xvfb screen(640, 480);
  screen.use();
  testing::stay_off_session_buses();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  testsupport::TempDir dir;
  RecordingAppHandle app;
  AppState state;
  // The handlers get this runtime's executor, so work an item starts may finish off the test's
  // thread.
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  const HandlerContext handlers{&app, &state, runtime.executor()};

  const TrayConfig config = app_tray(&handlers);
  EXPECT_EQ(config.id, "main-tray");
  EXPECT_EQ(config.tooltip, "Vantorra");
  auto tray = TrayIndicator::create(config, render_app_icon(), dir.path() / "icons");
  ASSERT_TRUE(tray) << tray.error().chain(": ");

  // Read after the indicator is created, because the menu exists only once the indicator has built
  // it.
  auto items = menu_items();
  std::vector<std::string> labels;
  for (const auto& [label, widget] : items) labels.push_back(label);
  ASSERT_EQ(labels, (std::vector<std::string>{"打开主窗口", "断开连接", "退出"}));

  // Indexing items[0..2] is safe only because the ASSERT above stops the test unless exactly three
  // items were found.
  gtk_menu_item_activate(items[0].second);
  EXPECT_EQ(app.window_requests(),
            (std::vector<WindowRequest>{
                {"show", "main", ""}, {"focus", "main", ""}, {"hide", "ball", ""}}));
  gtk_menu_item_activate(items[1].second);
  // The disconnect's event comes asynchronously, so the test waits for it before reading its
  // payloads.
  ASSERT_TRUE(app.wait_for_event("gui://closed"));
  EXPECT_EQ(app.payloads("gui://closed"),
            (std::vector<Json>{Json{{"kind", "bye"}, {"reason", "用户从托盘断开"}}}));
  // A disconnect must not end the program; only 退出 should set the exit code, to 0.
  EXPECT_FALSE(app.exit_code().has_value());
  gtk_menu_item_activate(items[2].second);
  EXPECT_TRUE(app.wait_for_exit());
  EXPECT_EQ(app.exit_code(), 0);
}

}  // namespace
}  // namespace ov::desktop
