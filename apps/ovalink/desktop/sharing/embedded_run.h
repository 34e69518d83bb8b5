#pragma once
// The host run of the embedded host: the command-line host's run with the application's
// configuration, whose end (however it comes) ends its sessions too.

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "host/run/host_config.h"
#include "runtime/oneshot.h"

namespace ov::desktop {

class AppHandle;

/// Runs the host with `config` until it is aborted or fails. `started` is told once whether
/// the host came up: success once its direct listener listens (at once in relay mode or
/// without a listen port, where the run goes on without it), else the run's error (a
/// direct-mode host that cannot listen ends at its start). Stopped or failed, its sessions
/// get Bye and close, its remaining tasks are aborted and its threads joined, on a task of
/// their own; `closed` fires once that is done (dropped unfired when the run never started
/// or the runtime went first). A run that ends by itself (a failure) logs "内嵌被控运行失败：{}"
/// (ovalink_gui) and "内嵌被控已停止" through emit_gui_log; an aborted one logs nothing. `app`
/// outlives the run.
asio::awaitable<void> embedded_host_run(host::HostConfig config, AppHandle* app,
                                        rt::OneShotSender<Result<void>> started = {},
                                        rt::OneShotSender<void> closed = {});

}  // namespace ov::desktop
