#pragma once
// What the session's commands use of the application's shared operations: the log line
// that also reaches the pages, the status event, the quality labels, and the gateway
// address checks.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/app/app_handle.h"

namespace ov::desktop {

struct AppState;

/// One log line (target ovalink_gui::commands) that is also sent as `gui://log`.
void emit_gui_log(AppHandle& app, std::string_view level, std::string_view msg);
/// `gui://status` with the status record of the session slot (locks it).
asio::awaitable<void> emit_status(AppHandle* app, AppState* state);
/// "流畅", "均衡", "高清", "原画"; any other level "均衡".
std::string_view quality_label(std::uint8_t level);
/// The gateway text as one socket address, or the user's error text.
asio::awaitable<std::expected<asio::ip::tcp::endpoint, std::string>> resolve_gateway_addr(
    std::string text);
/// Whether something accepts TCP connections there (within about 2 s), or the error text.
asio::awaitable<std::expected<void, std::string>> probe_gateway(asio::ip::tcp::endpoint gateway);

}  // namespace ov::desktop
