// The pages' extension, loaded by WebKit into the web process: a channel message from the
// shell arrives as a user message with its bytes; they become a Uint8Array handed to the
// bridge's __ovShellNative.channel(id, bytes), and the reply carries what the page's handler
// returned (or its promise settled with) as JSON text. The bytes are copied into memory of
// the JavaScript heap: an array buffer over the message's own memory is refused by the
// engine's heap isolation and ends the process.

#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "desktop/shell/page_extension.h"

namespace {

/// Answers `message` with `json` (null when there is nothing to say) and lets it go.
void answer(WebKitUserMessage* message, const char* json) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(ov::desktop::kChannelUserMessage,
                                       g_variant_new_string(json != nullptr ? json : "null")));
}

/// Settles a channel message with the page's value; one of the pair of functions given to
/// the promise runs, once.
void on_settled(JSCValue* value, gpointer data) {
  gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  answer(static_cast<WebKitUserMessage*>(data), json);
  g_free(json);
}

void on_failed(JSCValue* /*reason*/, gpointer data) {
  answer(static_cast<WebKitUserMessage*>(data), nullptr);
}

JSCValue* settle_function(JSCContext* context, GCallback callback, WebKitUserMessage* message) {
  return jsc_value_new_function(context, nullptr, callback, g_object_ref(message), g_object_unref,
                                G_TYPE_NONE, 1, JSC_TYPE_VALUE);
}

/// Where a page keeps the script context of its current document's main frame.
constexpr const char* kMainContext = "ov-main-context";

/// Each new document of a page's main frame: its script context becomes the page's.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), kMainContext,
                         webkit_frame_get_js_context_for_script_world(frame, world),
                         g_object_unref);
}

/// Hands the bytes to the page; the reply waits for what the page's handler gives back.
void deliver(WebKitWebPage* page, WebKitUserMessage* message, guint64 channel, GVariant* bytes) {
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kMainContext));
  if (context == nullptr) {
    answer(message, nullptr);  // no document yet
    return;
  }
  g_object_ref(context);
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(bytes, &size, 1);
  JSCValue* native = jsc_context_get_value(context, "__ovShellNative");
  JSCValue* promise_type = jsc_context_get_value(context, "Promise");
  if (!jsc_value_is_object(native) || !jsc_value_is_object(promise_type)) {
    answer(message, nullptr);  // not one of our pages, or not yet set up
  } else {
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    if (size != 0) std::memcpy(jsc_value_typed_array_get_data(array, nullptr), data, size);
    JSCValue* result = jsc_value_object_invoke_method(native, "channel", G_TYPE_DOUBLE,
                                                      static_cast<double>(channel), JSC_TYPE_VALUE,
                                                      array, G_TYPE_NONE);
    if (jsc_context_get_exception(context) != nullptr) {
      jsc_context_clear_exception(context);
      answer(message, nullptr);
    } else {
      JSCValue* promise = jsc_value_object_invoke_method(promise_type, "resolve", JSC_TYPE_VALUE,
                                                         result, G_TYPE_NONE);
      JSCValue* settled = settle_function(context, G_CALLBACK(on_settled), message);
      JSCValue* failed = settle_function(context, G_CALLBACK(on_failed), message);
      g_object_unref(jsc_value_object_invoke_method(promise, "then", JSC_TYPE_VALUE, settled,
                                                    JSC_TYPE_VALUE, failed, G_TYPE_NONE));
      for (JSCValue* value : {promise, settled, failed}) g_object_unref(value);
    }
    g_object_unref(result);
    g_object_unref(array);
  }
  g_object_unref(promise_type);
  g_object_unref(native);
  g_object_unref(context);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), ov::desktop::kChannelUserMessage) != 0) {
    return FALSE;
  }
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tay)"))) {
    answer(message, nullptr);
    return TRUE;
  }
  guint64 channel = 0;
  GVariant* bytes = nullptr;
  g_variant_get(parameters, "(t@ay)", &channel, &bytes);
  deliver(page, message, channel, bytes);
  g_variant_unref(bytes);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  // Our pages' bridge lives in the main world.
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
