#pragma once
// Until the state commands land: the session and shutdown operations the window commands
// and handlers call, with the behaviour the state commands give them.

#include <asio/awaitable.hpp>

namespace ov::desktop {

class AppHandle;
struct AppState;

/// Ends the viewer session, if any (its receive task aborted). `state` outlives the call.
asio::awaitable<void> stop_viewer_session(AppState* state);
/// Logs "断开连接", ends the session and sends the not-connected status.
asio::awaitable<void> disconnect_viewer_session(AppHandle* app, AppState* state);
/// Ends the session and the embedded host, then asks the shell to exit with 0.
asio::awaitable<void> shutdown_all(AppHandle* app, AppState* state);

}  // namespace ov::desktop
