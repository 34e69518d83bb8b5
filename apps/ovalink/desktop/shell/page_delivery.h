#pragma once
// Internal to the shell: how one channel message reaches a page. Through the pages' extension
// (page_extension.h) the bytes travel as they are, in one message to the web process; a page
// without it (the extension is not installed, or failed to load) gets them as Base64 text in
// a script call instead, and so do all pages after the first one that lacked it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace ov::desktop {

/// Hears the page's answer to one message: what its handler gave back, or null (also when
/// the page went away first). Called once, on the event loop.
using PageAnswer = std::move_only_function<void(const nlohmann::ordered_json& answer)>;

/// Which road channel messages take; shared by the shell's windows, on the event loop.
struct PageRoads {
  /// Until a page answers that it has no extension.
  bool extension = true;
};

/// Sends message `bytes` of channel `channel` to the page `view` shows, on the event loop.
void deliver_to_page(WebKitWebView* view, std::shared_ptr<PageRoads> roads, std::uint64_t channel,
                     std::vector<std::uint8_t> bytes, PageAnswer done);

}  // namespace ov::desktop
