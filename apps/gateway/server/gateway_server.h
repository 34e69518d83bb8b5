#pragma once
// The gateway server: the listener, the accept loop that gives every connection a task of
// its own, the heartbeat reaper, and the main task that runs them until Ctrl+C. Log target
// "ov_gateway".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

#include "base/error.h"
#include "gateway/server/connection_handler.h"
#include "gateway/server/gateway_state.h"
#include "runtime/task.h"
#include "runtime/task_set.h"

namespace ov::gateway {

/// A server that is listening: its state, its local address and its tasks (accept loop,
/// reaper, memory return, failure summaries), aborted when this is dropped.
struct RunningGateway {
  std::shared_ptr<GatewayState> state;
  asio::ip::tcp::endpoint local;
  rt::TaskSet tasks;
  /// The failure audit's task (in `tasks` too), which the stop ends first.
  rt::Task<void> failure_audit;
};

/// Binds a listener to `bind` on `executor`, creates the state (its connection bounds
/// measured now; with a store, session ids go on from the recorded ones:
/// resume_session_history) and starts the accept loop, the reaper, the memory return and,
/// with a store, the failure audit's summaries. Errors: the system's text of a failed bind
/// or of an unreadable local address; resume_session_history's error.
Result<RunningGateway> start_gateway(const asio::any_io_executor& executor,
                                     const asio::ip::tcp::endpoint& bind, GatewaySetup setup);

/// Accepts connections until cancelled, each served by connection_task as a task of its own
/// holding its place in the state's ledger. While the open connections use all the
/// descriptor limit leaves, it does not accept ("网关暂停接受新连接：…" once, "网关恢复接受新连接"
/// when it accepts again). A connection from a source that holds all its places, or all its
/// unauthenticated ones, is closed at once (a warning for each at most once a second); at the
/// bound of unauthenticated connections a newcomer displaces one (admission/ledger.h; a warning
/// at most once a second), whose task is aborted. An accept error: WARN "accept 失败: {}" (once
/// until an accept succeeds) and a pause of `timing.accept_retry`; cancellation ends the loop
/// without a line.
asio::awaitable<void> accept_loop_task(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                       std::shared_ptr<GatewayState> state);

/// Runs handle_gateway_connection; an error is logged at DEBUG "连接处理结束: {}".
asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                      std::shared_ptr<GatewayState> state,
                                      admission::LedgerPlace place);

/// A clean stop of `running`, in order: the failure audit's task ended (a summary write it has
/// handed to the store writer stays queued, its lines logged), the store's queued writes and
/// devices' last-seen times written (StoreWriter::stop), the failure summaries still held written,
/// the session records of what relays or is pending ended (end_sessions_at_stop). Its other tasks
/// run on until it is dropped. A second call writes what came meanwhile.
asio::awaitable<void> stop_gateway(RunningGateway* running);

/// The server's main task: start_gateway, INFO "网关已启动，监听 {}{}" (suffix "（管理面已启用）"
/// with a store), the banner "ov-gateway 运行中: {}（Ctrl+C 退出）" on standard output, then
/// Ctrl+C, "收到退出信号，关闭", stop_gateway, success. Errors: those of start_gateway; the
/// system's text when the interrupt cannot be waited for.
asio::awaitable<Result<void>> gateway_main_future(asio::ip::tcp::endpoint bind, GatewaySetup setup);

}  // namespace ov::gateway
