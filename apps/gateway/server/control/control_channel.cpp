/*
 * Counts the bytes a control connection has queued against its user's account, and turns a refused
 * charge or a full queue into closing the connection. ControlSender::send weighs each frame,
 * charges it through QueueCharge before try_send, and takes the charge back when the channel does
 * not accept the frame. The writer removes what it writes and, through QueueDischarge, releases
 * the rest when it ends. One mutex guards the account, the count and the released flag, so senders
 * on any thread and the writer work on one total.
 */
#include "gateway/server/control/control_channel.h"

#include <algorithm>
#include <utility>

#include "gateway/server/user_limits/user_account.h"
#include "link/outbound.h"

namespace ov::gateway {

bool QueueCharge::add(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (released_) return true;  // the send fails on the closed channel
  // The second argument is true only while this connection has nothing queued, which by the
  // header's contract keeps a connection's first frame from being refused for its user's bound.
  if (account_ && !account_->charge(bytes, queued_ == 0)) return false;
  queued_ += bytes;
  return true;
}

void QueueCharge::remove(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (released_) return;
  // Clamped so that the count cannot wrap and the account is discharged only for bytes that were
  // counted: with 100 queued, removing 150 takes off 100.
  bytes = std::min(bytes, queued_);
  queued_ -= bytes;
  if (account_) account_->discharge(bytes);
}

void QueueCharge::release() {
  std::lock_guard lock(mutex_);
  if (released_) return;
  released_ = true;
  if (account_) account_->discharge(queued_);
  queued_ = 0;
}

void QueueCharge::charge_to(std::shared_ptr<UserAccount> account) {
  std::lock_guard lock(mutex_);
  // The first account given stays, and a null account changes nothing.
  if (account_ || !account) return;
  account_ = std::move(account);
  // What is queued now is this connection's answer to the request that proved the user.
  if (!released_) (void)account_->charge(queued_, true);
}

std::shared_ptr<UserAccount> QueueCharge::account() const {
  std::lock_guard lock(mutex_);
  return account_;
}

std::size_t QueueCharge::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

bool ControlSender::send(protocol::Frame frame) const {
  const std::size_t weight = link::outbound_weight(frame);
  if (charge_ && !charge_->add(weight)) {
    close(CloseCause::Overflow);
    return false;
  }
  auto sent = tx_.try_send(std::move(frame));
  if (sent) return true;
  // The frame is not in the queue, so its charge is taken back to keep the count equal to what the
  // queue holds.
  if (charge_) charge_->remove(weight);
  // Only a full or overflowed queue closes the connection; any other failure just reports false.
  if (sent.error().reason == rt::SendFailure::Full || tx_.overflowed()) {
    close(CloseCause::Overflow);
  }
  return false;
}

void ControlSender::charge_to(std::shared_ptr<UserAccount> account) const {
  if (charge_) charge_->charge_to(std::move(account));
}

std::shared_ptr<UserAccount> ControlSender::account() const {
  return charge_ ? charge_->account() : nullptr;
}

void ControlSender::close(CloseCause cause) const {
  if (close_) (*close_)(cause);
}

ControlChannel make_control_channel(std::size_t frames, std::size_t bytes,
                                    ConnectionCloser close_connection) {
  auto [tx, rx] = rt::channel<protocol::Frame>(frames, bytes, &link::outbound_weight);
  auto close = std::make_shared<const ConnectionCloser>(std::move(close_connection));
  auto charge = std::make_shared<QueueCharge>();
  return {ControlSender(std::move(tx), std::move(close), charge),
          std::make_shared<rt::Receiver<protocol::Frame>>(std::move(rx)), QueueDischarge(charge)};
}

}  // namespace ov::gateway
