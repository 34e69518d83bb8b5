#pragma once
// The host's direct TCP listener: accepts controllers on the local network for as long as
// the host runs and serves each connection as a task of its own. Log target "ov_host".

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "host/run/host_config.h"
#include "host/state/host_state.h"

namespace ov::host {

/// Told the port once the listener listens.
using ListeningReport = std::function<void(std::uint16_t port)>;

/// Binds TCP 0.0.0.0:`config.listen_port` (the run task starts it only for a port other than
/// 0; given 0 it takes an ephemeral port, which tests use), logs "直连监听 0.0.0.0:{}（TCP）",
/// creates the session counter (1) and the ledger (bounds `config.direct_bounds`, else from the
/// descriptor limit; admission/ledger.h) and accepts for ever: each connection is logged
/// "接受直连接入：{}" (the first 20 a minute; under a flood one a minute, with
/// "（此前另有 {} 个接入未逐条记录）") and served by handle_direct_connection as a task owned by
/// the state (HostState::own_task; not aborted with the listener), holding its place under its
/// source for as long as it is open. A connection from a source that holds all its places, or
/// all its places in a handshake, is closed at once (a warning for each at most once per
/// second); at the bound of connections in their handshake a newcomer displaces the oldest
/// stranger of the source holding the most, whatever it is doing, by aborting its task (a
/// warning at most once a second). While the listener's
/// connections use every descriptor it may, it does not accept (warning once,
/// "直连监听暂停接受新连接：…"; info "直连监听恢复接受新连接" when it accepts again). A bind error,
/// or an accept error that retrying cannot cure (the listening socket itself is unusable), ends
/// the task with the error "直连监听启动失败（TCP {port}）：{}", or "TCP {port} 已被占用：可能已有
/// 另一个被控端（或其他程序）在运行" when the port is taken; in relay mode it also logs the
/// warning "直连监听启动失败（仅网关链路可用）：{}" with the same reason, since the run goes on
/// there. Transient accept
/// errors (descriptor limits, memory, aborted handshakes, EPERM, ...) log a warning once until an
/// accept succeeds and are retried after a short pause. Aborting the task closes the listening
/// socket. `on_listening`, when given, is called with the bound port.
asio::awaitable<Result<void>> direct_listener_task(std::shared_ptr<const HostConfig> config,
                                                   std::shared_ptr<HostState> state,
                                                   ListeningReport on_listening = {});

}  // namespace ov::host
