#pragma once
// The identity file watcher: follows host.json's last-write time and reloads the host's
// credentials when it changes, or at once when the named-pipe server announces a change.

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "host/state/host_state.h"
#include "runtime/receiver.h"

namespace ov::host {

/// A change notification from the named-pipe server; it carries nothing.
struct ReloadNotice {};
/// The receiving end of the change-notification channel (bounded or unbounded).
using ReloadSignal = rt::Receiver<ReloadNotice>;

/// Every `period` (1 s in production) compares host.json's last-write time (the Unix epoch
/// when the file is missing or unreadable) with the one seen at the last reload and calls
/// reload_host_json when it differs or none was seen yet. Each notice on `reload_signal`
/// reloads at once, whatever the time says; when its senders are gone the watcher goes on
/// with checks only. While a used one-time code's replacement is owed, each pass also tries
/// it again (retry_temp_replacement), at most once a `period`. Never ends by itself (abort
/// it); logs nothing of its own.
asio::awaitable<void> host_json_watcher_task(
    std::filesystem::path path, std::shared_ptr<HostState> state,
    std::optional<ReloadSignal> reload_signal,
    std::chrono::steady_clock::duration period = std::chrono::seconds(1));

}  // namespace ov::host
