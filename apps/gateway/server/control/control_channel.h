#pragma once
// A control connection's outbound channel: every frame the gateway says on a control
// connection is queued here and written by that connection's writer task alone. Senders
// are cloned into the registry and into pending bridges, so other connections' handlers
// reach the peer too. Queuing never waits: a connection whose peer lets its queue fill up,
// in frames or in bytes, is closed, so a stalled peer can neither hold up the handlers that
// talk to it nor make the gateway hold more than a couple of full frames for it.

#include <cstddef>
#include <functional>
#include <memory>

#include "protocol/frame.h"
#include "runtime/channel.h"
#include "runtime/receiver.h"

namespace ov::gateway {

/// Why the gateway closes a control connection from outside its handler.
enum class CloseCause {
  Overflow,  ///< its peer does not read: its queue is full
  Reaped,    ///< its device went silent and the reaper removed it
  Replaced,  ///< its device registered again on a newer connection
};

/// Closes a control connection (idempotent, any thread): its handler sees its stream end.
using ConnectionCloser = std::function<void(CloseCause)>;

class ControlSender {
 public:
  /// A sender of no connection: every send fails.
  ControlSender() = default;
  ControlSender(rt::Sender<protocol::Frame> tx, std::shared_ptr<const ConnectionCloser> close)
      : tx_(std::move(tx)), close_(std::move(close)) {}

  /// Queues `frame` for the connection's writer. False when the frame was not queued: the
  /// writer has ended or the connection is closing, or the queue was full in frames or
  /// bytes, in which case the connection is closed now (CloseCause::Overflow).
  bool send(protocol::Frame frame) const;

  /// Closes the connection for `cause`.
  void close(CloseCause cause) const;

  /// Whether both feed the same connection's channel (one is a clone of the other).
  friend bool operator==(const ControlSender& a, const ControlSender& b) { return a.tx_ == b.tx_; }

 private:
  // Sends go through a copy: the channel's try_send is not const.
  mutable rt::Sender<protocol::Frame> tx_;
  std::shared_ptr<const ConnectionCloser> close_;
};

struct ControlChannel {
  ControlSender sender;
  /// Shared by the writer, which drains it, and the handler, which closes it at the end so
  /// that a sender clone left behind anywhere cannot keep the writer waiting.
  std::shared_ptr<rt::Receiver<protocol::Frame>> receiver;
};

/// A channel of at most `frames` frames weighing at most `bytes` (headers and payloads);
/// a send past either calls `close_connection` with CloseCause::Overflow (an overflow of
/// bytes also drops what is queued).
ControlChannel make_control_channel(std::size_t frames, std::size_t bytes,
                                    ConnectionCloser close_connection);

}  // namespace ov::gateway
