#pragma once
// The sending half of a link's connection. The link's frame writer is its only user;
// destroying it shuts down the sending direction (a failure of that is ignored), while the
// reading half stays usable.

#include <asio/awaitable.hpp>

#include "protocol/frame.h"
#include "transport/transport_error.h"

#include <expected>

namespace ov::host {

class WriteHalf {
 public:
  virtual ~WriteHalf() = default;
  /// Writes `frame` whole (header and payload as one buffer). Errors: the stream's error
  /// (operation_aborted when cancelled).
  virtual asio::awaitable<std::expected<void, transport::TransportError>> write(
      const protocol::Frame& frame) = 0;
};

}  // namespace ov::host
