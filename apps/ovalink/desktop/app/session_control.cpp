#include "desktop/app/session_control.h"

#include <chrono>
#include <optional>
#include <utility>

#include "desktop/app/app_handle.h"
#include "desktop/app/app_state.h"
#include "desktop/app/gui_log.h"
#include "desktop/app/quality_label.h"
#include "runtime/timeout.h"

namespace ov::desktop {

namespace {

/// The host gives its sessions a few seconds to drain, then joins its threads.
constexpr auto kHostCloseLimit = std::chrono::seconds(10);

}  // namespace

Json session_status(const std::optional<ActiveSession>& session) {
  Json status = Json::object();
  if (!session) {
    status["connected"] = false;
    for (const char* key : {"device", "name", "path", "session_id", "quality", "quality_label"}) {
      status[key] = nullptr;
    }
    return status;
  }
  status["connected"] = true;
  status["device"] = session->device;
  status["name"] = session->name;
  status["path"] = session->path;
  status["session_id"] = session->session_id;
  status["quality"] = session->quality;
  status["quality_label"] = quality_label(session->quality);
  return status;
}

Json not_connected_status() {
  Json status = Json::object();
  status["connected"] = false;
  for (const char* key : {"device", "name", "path", "session_id"}) status[key] = nullptr;
  return status;
}

asio::awaitable<void> stop_viewer_session(AppState* state) {
  auto guard = co_await state->session_lock.lock();
  auto session = std::exchange(state->session, std::nullopt);
  if (!session) co_return;
  session->recv_task.abort();
  // Dropping the session here, under the lock, releases its channel senders and handle.
  session.reset();
}

void cancel_connect_attempts(AppState& state) {
  // Two cancels at once may both write the same count: it differs from every attempt's start
  // either way.
  state.connect_cancels.send(state.connect_cancels.borrow() + 1);
}

asio::awaitable<void> emit_status(AppHandle* app, AppState* state) {
  auto guard = co_await state->session_lock.lock();
  app->emit("gui://status", session_status(state->session));
}

asio::awaitable<void> disconnect_viewer_session(AppHandle* app, AppState* state) {
  emit_gui_log(*app, "info", "断开连接");
  cancel_connect_attempts(*state);
  co_await stop_viewer_session(state);
  co_await emit_status(app, state);
}

asio::awaitable<void> close_embedded_host(EmbeddedHost host) {
  host.task.abort();
  // The host closes on the runtime after its task has ended. Whoever goes on once it is
  // stopped waits for that: a loop that ends takes the runtime down (the host's sessions
  // never told, its threads never joined), a host started next needs its ports.
  (void)co_await rt::with_timeout(kHostCloseLimit, host.closed.recv());
}

asio::awaitable<void> stop_embedded_host(AppState* state) {
  std::optional<EmbeddedHost> host;
  {
    auto guard = co_await state->embedded_host_lock.lock();
    host = std::exchange(state->embedded_host, std::nullopt);
  }
  if (host) co_await close_embedded_host(std::move(*host));
}

asio::awaitable<void> shutdown_all(AppHandle* app, AppState* state) {
  cancel_connect_attempts(*state);
  co_await stop_viewer_session(state);
  co_await stop_embedded_host(state);
  app->exit(0);
}

}  // namespace ov::desktop
