/*
 * Runs one task per accepted session that asks the pending table for its expiry. It sleeps until
 * the next due time, or releases an unanswered or unattached bridge, logs it, and ends the session
 * record as timed out.
 */
#include "gateway/server/control/session_deadline.h"

#include <chrono>
#include <optional>

#include "gateway/server/session_history.h"
#include "log/log.h"
#include "protocol/gateway_payloads.h"
#include "runtime/sleep.h"
#include "runtime/task.h"

namespace ov::gateway {

namespace {

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

asio::awaitable<void> session_deadline_task(std::shared_ptr<GatewayState> state,
                                            std::uint32_t session_id) {
  const auto log = log::get("ov_gateway");
  for (;;) {
    // expire picks the case each pass; Later loops back after sleeping, so a deadline moved
    // meanwhile is checked again rather than acted on.
    Expiry due = state->pending.expire(session_id, Clock::now(), state->timing.attach_wait);
    switch (due.kind) {
      case Expiry::Kind::Gone: co_return;
      case Expiry::Kind::Later: co_await rt::sleep_for(due.next - Clock::now()); continue;
      case Expiry::Kind::Unanswered: {
        // Copied before the reset, which may drop the bridge holding the sender; the requester is
        // told only after the bridge is released.
        const ControlSender requester = due.bridge->ctrl_sender;
        due.bridge.reset();
        log->info("会话 {} 被控端未在 {:g} 秒内应答，已移除", session_id,
                  seconds(state->timing.host_answer_wait));
        (void)requester.send(
            protocol::make_frame(protocol::ConnectAck{session_id, 2, std::nullopt}));
        break;
      }
      case Expiry::Kind::Unattached:
        due.bridge.reset();
        log->info("会话 {} 桥接连接未在 {:g} 秒内到达，已移除", session_id,
                  seconds(state->timing.attach_wait));
        break;
    }
    co_await end_session_record(state, session_id, kTimeoutEndReason);
    co_return;
  }
}

void spawn_session_deadline(const asio::any_io_executor& executor,
                            std::shared_ptr<GatewayState> state, std::uint32_t session_id) {
  (void)rt::spawn(executor, session_deadline_task(std::move(state), session_id));
}

}  // namespace ov::gateway
