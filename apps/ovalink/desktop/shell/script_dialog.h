#pragma once
// Internal to the shell: the pages' alert() and confirm() in a dialog of the application's
// own, titled with the product's name and with Chinese buttons, where WebKit would show its
// own box titled "JavaScript - app://…" with English ones.

#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace ov::desktop {

/// The window role of the dialog, which lets X clients (our tests) find it.
inline constexpr const char* kScriptDialogRole = "confirm";

/// Answers `view`'s alert() and confirm() with a modal dialog over its window, titled
/// `title` (which must outlive the view): the message, "确定" and, for confirm(), "取消";
/// closing it any other way answers "取消". The page waits for the answer; the event loop
/// does not. Other dialogs (prompt(), leaving the page) stay WebKit's. Call on the event loop.
void answer_script_dialogs(WebKitWebView* view, const std::string* title);

}  // namespace ov::desktop
