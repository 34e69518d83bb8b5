/*
 * Replaces WebKit's alert and confirm boxes with a styled modal GTK dialog. For each question,
 * on_script_dialog keeps a reference to it in a heap PendingAnswer shared by two handlers. A
 * response records confirm's choice and destroys the dialog; the destroy handler, however
 * destruction comes, closes the question so the page's script resumes, then frees the
 * PendingAnswer. The CSS is added once for the whole screen and applies only under widgets named
 * kDialogName.
 */
#include "desktop/shell/script_dialog.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ov::desktop {
namespace {

/// The widget name that scopes the look below to these dialogs.
constexpr const char* kDialogName = "ov-script-dialog";

// The pages' look (style.css): white card, dark ink, the accent for the answer that goes on.
constexpr const char* kDialogCss = R"css(
#ov-script-dialog {
  background-color: #ffffff;
  border: 1px solid #c9d1de;
  color: #1c2330;
  font-family: "Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei", sans-serif;
  font-size: 14px;
}
#ov-script-dialog button {
  background-image: none;
  background-color: #ffffff;
  color: #1c2330;
  border: 1px solid #dfe4ec;
  border-radius: 6px;
  box-shadow: none;
  text-shadow: none;
  padding: 6px 18px;
}
#ov-script-dialog button:hover { border-color: #2f6fed; }
#ov-script-dialog button.suggested-action {
  background-color: #2f6fed;
  border-color: #2f6fed;
  color: #ffffff;
}
)css";

/// Once per process: the look, for every widget under a dialog of ours.
void install_dialog_look() {
  // A function-local static runs its initializer once for the process. The provider is added at
  // screen level, so it also styles dialogs made later.
  static const bool installed = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kDialogCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen keeps its own reference, so the style stays after ours is dropped.
    g_object_unref(provider);
    return true;
  }();
  (void)installed;
}

/// The page's question, held until the dialog goes: answered then, however it went.
struct PendingAnswer {
  // Referenced in on_script_dialog and released in on_destroy.
  WebKitScriptDialog* question;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  // Alert has nothing to record; for confirm only OK counts as yes, so any other response, such as
  // the window being closed, answers no.
  if (webkit_script_dialog_get_dialog_type(pending->question) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(pending->question, response == GTK_RESPONSE_OK);
  }
  // Destroying leads to on_destroy, which closes the question; this handler never closes it
  // itself.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  // The page's script goes on only once the question is closed.
  webkit_script_dialog_close(pending->question);
  // Balances the reference taken when the dialog was made; both handlers share pending, so nothing
  // may touch it after this.
  webkit_script_dialog_unref(pending->question);
  delete pending;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* question, gpointer data) {
  const auto type = webkit_script_dialog_get_dialog_type(question);
  // Returning FALSE lets WebKit show its own dialog for prompt() and leaving the page.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  install_dialog_look();
  const auto& title = *static_cast<const std::string*>(data);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // When the view is not inside a toplevel window yet, the dialog gets no parent and is not
  // centred on one.
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;

  GtkWidget* dialog = gtk_dialog_new();
  gtk_widget_set_name(dialog, kDialogName);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_role(GTK_WINDOW(dialog), kScriptDialogRole);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), TRUE);
  if (parent != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    // The dialog goes with its window, and on_destroy still answers the page then.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  }

  GtkWidget* label = gtk_label_new(webkit_script_dialog_get_message(question));
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 36);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_margin_top(label, 24);
  gtk_widget_set_margin_bottom(label, 16);
  gtk_widget_set_margin_start(label, 24);
  gtk_widget_set_margin_end(label, 24);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), label);

  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
    // Preset to no, so a confirm that ends without an OK response answers no.
    webkit_script_dialog_confirm_set_confirmed(question, FALSE);
  }
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
  gtk_style_context_add_class(gtk_widget_get_style_context(ok), "suggested-action");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // The buttons' parent is the action area; the border puts 12 px around them.
  GtkWidget* actions = gtk_widget_get_parent(ok);
  gtk_container_set_border_width(GTK_CONTAINER(actions), 12);

  // The reference keeps the question alive after this handler returns; returning TRUE tells WebKit
  // the dialog is handled here, and the page waits until the question is closed.
  auto* pending = new PendingAnswer{webkit_script_dialog_ref(question)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), pending);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(ok);
  return TRUE;
}

}  // namespace

void answer_script_dialogs(WebKitWebView* view, const std::string* title) {
  // The cast only passes the pointer through gpointer; on_script_dialog reads the string as const.
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog),
                   const_cast<std::string*>(title));
}

}  // namespace ov::desktop
