#pragma once
// The sending half of a link's connection: the link's frame writer, or the one task that
// holds a whole link, writes through it. Destroying it shuts down the sending direction (a
// failure of that is ignored), while the reading half stays usable.

#include <asio/awaitable.hpp>

#include "protocol/frame.h"
#include "transport/transport_error.h"

#include <expected>

namespace ov::link {

class WriteHalf {
 public:
  virtual ~WriteHalf() = default;
  /// Writes `frame` whole (header and payload as one buffer). The frame is taken at the call,
  /// so the awaitable does not refer to it: a caller may wipe or drop it at once. Errors: the
  /// stream's error (operation_aborted when cancelled). One write() at a time.
  virtual asio::awaitable<std::expected<void, transport::TransportError>> write(
      const protocol::Frame& frame) = 0;
};

}  // namespace ov::link
