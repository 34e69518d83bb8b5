#pragma once
// One accepted connection, from its first frame to its end. A first frame BridgeAttach makes
// it a bridge connection (bridge_attach.h); any other makes it a control connection, served
// here: its role, the dispatch of its frames, Register and Heartbeat, and its orderly end.
// Log target "ov_gateway".

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "base/error.h"
#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// One place among the connections waiting for their first frame; given back when released
/// or dropped.
class FirstFrameSlot {
 public:
  /// A place when fewer than `limits.awaiting_first_frame` are taken, else nullopt.
  static std::optional<FirstFrameSlot> take(std::shared_ptr<GatewayState> state);
  FirstFrameSlot(FirstFrameSlot&& other) noexcept : state_(std::move(other.state_)) {}
  FirstFrameSlot& operator=(FirstFrameSlot&&) = delete;
  ~FirstFrameSlot() { release(); }
  void release();

 private:
  explicit FirstFrameSlot(std::shared_ptr<GatewayState> state) : state_(std::move(state)) {}
  std::shared_ptr<GatewayState> state_;
};

/// "a.b.c.d:port", or "[v6]:port" for IPv6.
std::string observed_address(const asio::ip::tcp::endpoint& peer);

/// Serves the connection to its end. TCP_NODELAY first (its failure is the only I/O error
/// returned). The first frame must come within `timing.first_frame_wait` and be no larger
/// than the largest first frame a genuine peer sends; otherwise, or when it is unreadable,
/// the connection closes with success and no log line. `slot` goes back once the first frame
/// has arrived. A bridge connection ends as serve_bridge_connection says; a control
/// connection always ends with success, after release_connection, its sender dropped, its
/// channel closed and its writer finished.
asio::awaitable<Result<void>> handle_gateway_connection(asio::ip::tcp::socket socket,
                                                        asio::ip::tcp::endpoint peer,
                                                        std::shared_ptr<GatewayState> state,
                                                        FirstFrameSlot slot);

}  // namespace ov::gateway
