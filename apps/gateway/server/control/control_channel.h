#pragma once
// A control connection's outbound channel: every frame the gateway says on a control
// connection is queued here and written by that connection's writer task alone. Senders
// are cloned into the registry and into pending bridges, so other connections' handlers
// reach the peer too. Queuing never waits: a connection whose peer lets its queue fill up is
// closed, so a stalled peer cannot hold up the handlers that talk to it.

#include <cstddef>
#include <functional>
#include <memory>

#include "protocol/frame.h"
#include "runtime/channel.h"
#include "runtime/receiver.h"

namespace ov::gateway {

class ControlSender {
 public:
  /// A sender of no connection: every send fails.
  ControlSender() = default;
  ControlSender(rt::Sender<protocol::Frame> tx, std::shared_ptr<const std::function<void()>> close)
      : tx_(std::move(tx)), close_(std::move(close)) {}

  /// Queues `frame` for the connection's writer. False when the frame was not queued: the
  /// writer has ended or the connection is closing, or the queue was full, in which case the
  /// connection is closed now (its handler sees the end of its stream).
  bool send(protocol::Frame frame) const;

  /// Whether both feed the same connection's channel (one is a clone of the other).
  friend bool operator==(const ControlSender& a, const ControlSender& b) { return a.tx_ == b.tx_; }

 private:
  // Sends go through a copy: the channel's try_send is not const.
  mutable rt::Sender<protocol::Frame> tx_;
  std::shared_ptr<const std::function<void()>> close_;
};

struct ControlChannel {
  ControlSender sender;
  /// Shared by the writer, which drains it, and the handler, which closes it at the end so
  /// that a sender clone left behind anywhere cannot keep the writer waiting.
  std::shared_ptr<rt::Receiver<protocol::Frame>> receiver;
};

/// A channel of `capacity` frames whose overflow calls `close_connection` (once per
/// overflowing send; it must be idempotent and may run on any thread).
ControlChannel make_control_channel(std::size_t capacity, std::function<void()> close_connection);

}  // namespace ov::gateway
