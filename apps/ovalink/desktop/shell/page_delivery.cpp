/*
 * Sends one channel message to a page by one of two routes and reports the page's JSON answer.
 * deliver_to_page puts the message in a heap Delivery whose ownership passes to WebKit's async
 * callback. deliver_as_bytes sends a user message to the extension; when WebKit reports it
 * unhandled, it clears the shared PageRoads flag and retries through deliver_as_text, which calls
 * the bridge's channel function with Base64 text. A Delivery calls done at most once, with null if
 * it is destroyed unanswered.
 */
#include "desktop/shell/page_delivery.h"

#include <webkit2/webkit2.h>

#include <string>

#include <fmt/format.h>

#include "desktop/shell/base64.h"
#include "desktop/shell/bridge_script.h"
#include "desktop/shell/gobject_ptr.h"
#include "desktop/shell/page_extension.h"
#include "log/log.h"

namespace ov::desktop {
namespace {

/// One message on its way, until the page answers.
struct Delivery {
  // Shared, so the fallback seen by one delivery switches every later delivery to text.
  std::shared_ptr<PageRoads> roads;
  std::uint64_t channel = 0;
  // Shared so the byte route's variant and a later text fallback both read the same buffer.
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  PageAnswer done;

  void answer(const nlohmann::ordered_json& value) {
    // std::exchange empties done before calling it, so a later answer and the destructor's null do
    // nothing.
    if (done) std::exchange(done, {})(value);
  }
  ~Delivery() { answer(nullptr); }
};

// A null pointer and text that is not valid JSON both become JSON null; parsing with exceptions
// off gives a discarded value instead of throwing.
nlohmann::ordered_json parse_answer(const char* json) {
  if (json == nullptr) return nullptr;
  auto value = nlohmann::ordered_json::parse(json, nullptr, false);
  return value.is_discarded() ? nlohmann::ordered_json(nullptr) : value;
}

void deliver_as_text(WebKitWebView* view, std::unique_ptr<Delivery> delivery) {
  const std::string body = fmt::format("return {}.channel(id, text);", kBridgeNative);
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  // The parameter names of the function body, id and text, are the keys of this dictionary; the id
  // goes as a double, the type of a JavaScript number.
  g_variant_dict_insert_value(&arguments, "id",
                              g_variant_new_double(static_cast<double>(delivery->channel)));
  g_variant_dict_insert_value(
      &arguments, "text",
      g_variant_new_take_string(g_strdup(base64_encode(*delivery->bytes).c_str())));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), g_variant_dict_end(&arguments), nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
        GError* error = nullptr;
        GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error));
        if (error != nullptr) g_error_free(error);
        // Errors and undefined results leave done untouched, so the Delivery's destructor answers
        // null at the end of this callback.
        if (!value || jsc_value_is_undefined(value.get())) return;
        gchar* json = jsc_value_to_json(value.get(), 0);
        delivery->answer(parse_answer(json));
        g_free(json);
      },
      delivery.release());
}

void deliver_as_bytes(WebKitWebView* view, std::unique_ptr<Delivery> delivery) {
  // The variant shares the bytes: the fallback may still need them.
  auto* held = new std::shared_ptr<const std::vector<std::uint8_t>>(delivery->bytes);
  GVariant* bytes = g_variant_new_from_data(
      G_VARIANT_TYPE_BYTESTRING, (*held)->data(), (*held)->size(), TRUE,
      [](gpointer data) {
        delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(data);
      },
      held);
  // The format matches the (tay) the extension checks for: channel id, then the bytes.
  GVariant* parameters = g_variant_new("(t@ay)", static_cast<guint64>(delivery->channel), bytes);
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(kChannelUserMessage, parameters), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
        GError* error = nullptr;
        GObjectPtr<WebKitUserMessage> reply(
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error));
        if (error != nullptr) {
          const bool unhandled = g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR,
                                                 WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
          g_error_free(error);
          // Any other error means the page took no message, and the destructor answers null.
          if (!unhandled) return;  // the page went away
          // Only the first unhandled reply logs; the flag then stays false and deliver_to_page
          // sends later messages as text directly.
          if (delivery->roads->extension) {
            delivery->roads->extension = false;
            log::get("ovalink_gui::shell")->warn("页面扩展未加载，画面改以 Base64 文本传给页面");
          }
          deliver_as_text(WEBKIT_WEB_VIEW(source), std::move(delivery));
          return;
        }
        GVariant* answer = webkit_user_message_get_parameters(reply.get());
        // A reply without a string parameter leaves the answer to the destructor, which gives
        // null.
        if (answer != nullptr && g_variant_is_of_type(answer, G_VARIANT_TYPE_STRING)) {
          delivery->answer(parse_answer(g_variant_get_string(answer, nullptr)));
        }
      },
      delivery.release());
}

}  // namespace

void deliver_to_page(WebKitWebView* view, std::shared_ptr<PageRoads> roads, std::uint64_t channel,
                     std::vector<std::uint8_t> bytes, PageAnswer done) {
  // On the heap because it must outlive this call until WebKit's callback takes it back.
  auto delivery = std::make_unique<Delivery>();
  delivery->roads = std::move(roads);
  delivery->channel = channel;
  delivery->bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  delivery->done = std::move(done);
  if (delivery->roads->extension) {
    deliver_as_bytes(view, std::move(delivery));
  } else {
    deliver_as_text(view, std::move(delivery));
  }
}

}  // namespace ov::desktop
