#pragma once
// A control connection's outbound channel: every frame the gateway says on a control
// connection is queued here and written by that connection's writer task alone. Senders
// are cloned into the registry and into pending bridges, so other connections' handlers
// reach the peer too. Queuing never waits: a connection whose peer lets its queue fill up,
// in frames or in bytes, is closed, so a stalled peer can neither hold up the handlers that
// talk to it nor make the gateway hold more than a couple of full frames for it. Once the
// connection has proved a user, its queued bytes also count among that user's
// (UserAccount::charge): a user's connections together hold at most the user's bound.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/charge.h"
#include "protocol/frame.h"
#include "runtime/channel.h"
#include "runtime/receiver.h"

namespace ov::gateway {

class UserAccount;

/// Why the gateway closes a control connection from outside its handler.
enum class CloseCause {
  Overflow,  ///< its peer does not read: its queue is full
  Reaped,    ///< its device went silent and the reaper removed it
  Replaced,  ///< its device registered again on a newer connection
  PeerGone,  ///< a write to its peer failed
};

/// Closes a control connection (idempotent, any thread): its handler sees its stream end.
using ConnectionCloser = std::function<void(CloseCause)>;

/// The bytes a control connection has queued, and the user they count for once known. The
/// writer discharges what it wrote and, when it ends, everything left (QueueDischarge).
class QueueCharge {
 public:
  /// Before a frame of `bytes` is queued: false (nothing counted) when it would take the
  /// user past its bound while this connection holds frames already.
  bool add(std::size_t bytes);
  /// A frame of `bytes` was written, or was not queued after all.
  void remove(std::size_t bytes);
  /// From now on (with what is queued now) the bytes count for `account`'s user; the first
  /// account given stays.
  void charge_to(std::shared_ptr<UserAccount> account);
  std::shared_ptr<UserAccount> account() const;
  std::size_t queued() const;

 private:
  friend class QueueDischarge;
  /// The writer has ended: nothing more is written, nothing more counts.
  void release();

  mutable std::mutex mutex_;
  std::shared_ptr<UserAccount> account_;
  std::size_t queued_ = 0;
  bool released_ = false;
};

/// The writer's hold on its channel's QueueCharge. Dropped, however the writer ends (its
/// channel closed and drained, a write failed, its task aborted), the frames still queued
/// will never be written and no longer count for the connection's user. Empty: no charge.
class QueueDischarge {
 public:
  QueueDischarge() = default;
  explicit QueueDischarge(std::shared_ptr<QueueCharge> charge) : held_(std::move(charge), true) {}

  /// The charge, or null.
  QueueCharge* get() const { return held_.owner().get(); }

 private:
  struct Giving {
    using Owner = std::shared_ptr<QueueCharge>;
    using Token = bool;
    static void give_back(Owner& charge, Token&) noexcept { charge->release(); }
  };
  Charge<Giving> held_;
};

class ControlSender {
 public:
  /// A sender of no connection: every send fails.
  ControlSender() = default;
  ControlSender(rt::Sender<protocol::Frame> tx, std::shared_ptr<const ConnectionCloser> close,
                std::shared_ptr<QueueCharge> charge = nullptr)
      : tx_(std::move(tx)), close_(std::move(close)), charge_(std::move(charge)) {}

  /// Queues `frame` for the connection's writer. False when the frame was not queued: the
  /// writer has ended or the connection is closing, or the queue was full in frames or
  /// bytes, or the frame would take its user past the bytes it may have queued, in which
  /// case the connection is closed now (CloseCause::Overflow).
  bool send(protocol::Frame frame) const;

  /// The user whose account the connection's requests and queued bytes count for from now
  /// on (the first one given stays); nothing for a sender of no connection.
  void charge_to(std::shared_ptr<UserAccount> account) const;
  /// That account, or null while the connection has proved no user.
  std::shared_ptr<UserAccount> account() const;

  /// Closes the connection for `cause`.
  void close(CloseCause cause) const;

  /// Whether both feed the same connection's channel (one is a clone of the other).
  friend bool operator==(const ControlSender& a, const ControlSender& b) { return a.tx_ == b.tx_; }

 private:
  // Sends go through a copy: the channel's try_send is not const.
  mutable rt::Sender<protocol::Frame> tx_;
  std::shared_ptr<const ConnectionCloser> close_;
  std::shared_ptr<QueueCharge> charge_;
};

struct ControlChannel {
  ControlSender sender;
  /// Shared by the writer, which drains it, and the handler, which closes it at the end so
  /// that a sender clone left behind anywhere cannot keep the writer waiting.
  std::shared_ptr<rt::Receiver<protocol::Frame>> receiver;
  /// What the channel holds, discharged by the writer, which holds it.
  QueueDischarge charge;
};

/// A channel of at most `frames` frames weighing at most `bytes` (headers and payloads);
/// a send past either calls `close_connection` with CloseCause::Overflow (an overflow of
/// bytes also drops what is queued).
ControlChannel make_control_channel(std::size_t frames, std::size_t bytes,
                                    ConnectionCloser close_connection);

}  // namespace ov::gateway
