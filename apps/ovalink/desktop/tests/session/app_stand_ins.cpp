// Until the application's shared operations and the document task join this tree: the
// smallest bodies that let the session's tests run.

#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "controller/connect/dial.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/session/app_services.h"
#include "log/log.h"

namespace ov::desktop {

void emit_gui_log(AppHandle& app, std::string_view level, std::string_view msg) {
  log::get("ovalink_gui::commands")->info("{}", msg);
  app.emit("gui://log", Json{{"level", level}, {"msg", msg}, {"ts", "0"}});
}

// Levels 0, 2 and 3 have their own labels; 1 and every value above 3 get the default label, so
// quality 7 reads the same as 1.
std::string_view quality_label(std::uint8_t level) {
  switch (level) {
    case 0: return "流畅";
    case 2: return "高清";
    case 3: return "原画";
    default: return "均衡";
  }
}

asio::awaitable<void> emit_status(AppHandle* app, AppState* state) {
  // The lock is held while the session's fields are read, so a status payload never mixes two
  // sessions.
  auto lock = co_await state->session_lock.lock();
  Json status{{"connected", false}};
  if (state->session) {
    status = Json{{"connected", true},
                  {"device", state->session->device},
                  {"name", state->session->name},
                  {"path", state->session->path},
                  {"session_id", state->session->session_id},
                  {"quality", state->session->quality},
                  {"quality_label", quality_label(state->session->quality)}};
  }
  app->emit("gui://status", status);
}

asio::awaitable<std::expected<asio::ip::tcp::endpoint, std::string>> resolve_gateway_addr(
    std::string text) {
  const auto colon = text.rfind(':');
  std::error_code ec;
  auto address = asio::ip::make_address(text.substr(0, colon), ec);
  // With no colon the whole text was parsed as the address, but the result is still refused, so a
  // port is required.
  if (colon == std::string::npos || ec) co_return std::unexpected("网关地址非法：" + text);
  co_return asio::ip::tcp::endpoint(address,
                                    static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
}

// Success only shows that a TCP connection could be opened; nothing is sent, and the socket is
// dropped on return.
asio::awaitable<std::expected<void, std::string>> probe_gateway(asio::ip::tcp::endpoint gateway) {
  auto socket = co_await controller::connect_nodelay(gateway);
  if (!socket) {
    co_return std::unexpected(fmt::format("网关 {} 不可达：{}", controller::endpoint_text(gateway),
                                          socket.error().chain()));
  }
  co_return std::expected<void, std::string>();
}

asio::awaitable<void> doc_transfer_task(AppHandle* app, rt::Receiver<DocCommand> commands,
                                        rt::Receiver<session::FileMessage> incoming,
                                        rt::UnboundedSender<controller::SenderCommand> outgoing) {
  (void)app;
  (void)commands;
  (void)outgoing;
  // Messages are received and dropped; the loop ends when the channel yields nothing.
  for (;;) {
    auto message = co_await incoming.recv();
    if (!message) break;
  }
}

}  // namespace ov::desktop
