/*
 * Coroutines that end the viewer session and, on shutdown, also the embedded host before exiting.
 * Each takes the lock of the state it changes, one lock at a time.
 */
#include "desktop/run/pending_ops.h"

#include <nlohmann/json.hpp>

#include "desktop/app/app_handle.h"
#include "desktop/app/app_state.h"

namespace ov::desktop {

asio::awaitable<void> stop_viewer_session(AppState* state) {
  auto guard = co_await state->session_lock.lock();
  if (!state->session) co_return;
  // The receive task is aborted before the session it belongs to is dropped.
  state->session->recv_task.abort();
  state->session.reset();
}

asio::awaitable<void> disconnect_viewer_session(AppHandle* app, AppState* state) {
  co_await stop_viewer_session(state);
  // Sent even when no session was running, so the page always ends up showing the disconnected
  // state.
  app->emit("gui://status", nlohmann::json{{"connected", false},
                                           {"device", nullptr},
                                           {"name", nullptr},
                                           {"path", nullptr},
                                           {"session_id", nullptr}});
}

asio::awaitable<void> shutdown_all(AppHandle* app, AppState* state) {
  co_await stop_viewer_session(state);
  {
    auto guard = co_await state->embedded_host_lock.lock();
    if (state->embedded_host) state->embedded_host->task.abort();
    state->embedded_host.reset();
  }
  // Exit comes last, after both the session and the host task are aborted.
  app->exit(0);
}

}  // namespace ov::desktop
