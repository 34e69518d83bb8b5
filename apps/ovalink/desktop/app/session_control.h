#pragma once
// What the pages learn of the viewer session, and the operations that end it or the whole
// application. Coroutines take the state and handle by pointer: both live as long as the
// application, beyond every task.

#include <asio/awaitable.hpp>

#include <optional>

#include "desktop/app/command.h"

namespace ov::desktop {

struct ActiveSession;
struct EmbeddedHost;

/// The status record (`status` answer, full `gui://status` payload): connected, device,
/// name, path, session_id, quality, quality_label in this order; all but `connected` null
/// without a session.
Json session_status(const std::optional<ActiveSession>& session);

/// The short not-connected status: `connected` false; device, name, path and session_id
/// null; no quality fields.
Json not_connected_status();

/// Ends the current viewer session, if any: takes it out of its slot and aborts its receive
/// task (which then reports nothing; its sender task sends StreamStop and closes the link).
asio::awaitable<void> stop_viewer_session(AppState* state);

/// Ends every connect attempt in flight: each fails with "连接已取消" at its next wait,
/// stores no session and shows no viewer. Never waits; any thread.
void cancel_connect_attempts(AppState& state);

/// Sends `gui://status` with the full status of the session slot.
asio::awaitable<void> emit_status(AppHandle* app, AppState* state);

/// The `disconnect` command's body: logs "断开连接", ends a connect attempt in flight and the
/// session, sends the status.
asio::awaitable<void> disconnect_viewer_session(AppHandle* app, AppState* state);

/// Stops `host` (already out of its slot) and waits until it has closed: its sessions told
/// and their links closed, its listening ports free, its threads joined; at most a bound.
asio::awaitable<void> close_embedded_host(EmbeddedHost host);

/// Takes the embedded host, if any, out of its slot and closes it (close_embedded_host).
asio::awaitable<void> stop_embedded_host(AppState* state);

/// Ends a connect attempt in flight, the viewer session and the embedded host, then (once the
/// host has closed, or after a bound) asks the shell to exit with code 0; returns once the
/// request is made.
asio::awaitable<void> shutdown_all(AppHandle* app, AppState* state);

}  // namespace ov::desktop
