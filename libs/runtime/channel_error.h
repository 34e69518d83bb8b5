#pragma once
// Outcomes of channel operations that did not move an item.

#include <utility>

namespace ov::rt {

enum class SendFailure {
  Full,    ///< a bounded channel has no room (try_send only)
  Closed,  ///< the receiver closed the channel or is gone
};

/// A failed send: why, and the item given back.
template <class T>
struct SendError {
  SendFailure reason;
  T item;
};

enum class RecvFailure {
  Empty,    ///< nothing queued right now (try_recv only)
  Closed,   ///< closed and drained: nothing will ever arrive
  Timeout,  ///< nothing arrived in time (blocking_recv_for only)
};

}  // namespace ov::rt
