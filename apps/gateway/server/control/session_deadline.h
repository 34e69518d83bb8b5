#pragma once
// The deadline of an accepted connection request: its host must answer the ConnectRelay in
// time, and once it has, a bridge connection must come in time; a request that misses either
// ends as timed out instead of waiting for one of its control connections to close. Log
// target "ov_gateway".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// Watches the pending bridge of `session_id` until it leaves `pending`. Unanswered when its
/// `timing.host_answer_wait` is out: the bridge is released (a waiting bridge connection
/// closed without an answer), INFO "会话 {} 被控端未在 {:g} 秒内应答，已移除", its requester
/// gets ConnectAck with the session id and status 2 (OFFLINE, as for a host that cannot be
/// reached), its record ends (kTimeoutEndReason). Answered, with no bridge connection waiting,
/// `timing.attach_wait` after the answer (or after a waiting side gave up): released, INFO
/// "会话 {} 桥接连接未在 {:g} 秒内到达，已移除", its record ends the same way.
asio::awaitable<void> session_deadline_task(std::shared_ptr<GatewayState> state,
                                            std::uint32_t session_id);

/// Starts session_deadline_task on a strand of its own over `executor`; nobody keeps its
/// handle (it ends with its session, or when the runtime stops).
void spawn_session_deadline(const asio::any_io_executor& executor,
                            std::shared_ptr<GatewayState> state, std::uint32_t session_id);

}  // namespace ov::gateway
