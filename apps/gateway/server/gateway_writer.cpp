/*
 * Writes a control connection's queued frames to its socket one at a time and releases each
 * frame's weight from the user's queue charge. A failed write closes the channel, reports the peer
 * as gone and stops the loop. Afterwards the charge is dropped and sending is shut down.
 * limit_send_buffer caps the kernel's send buffer for the socket.
 */
#include "gateway/server/gateway_writer.h"

#include <limits>

#include "link/outbound.h"
#include "transport/frame_io.h"

namespace ov::gateway {

asio::awaitable<void> gateway_writer_task(std::shared_ptr<asio::ip::tcp::socket> socket,
                                          std::shared_ptr<rt::Receiver<protocol::Frame>> channel,
                                          QueueDischarge charge,
                                          ConnectionCloser close_connection) {
  while (auto frame = co_await channel->recv()) {
    const bool written = static_cast<bool>(co_await transport::write_frame(socket.get(), *frame));
    // The weight is released whether or not the write succeeded, because the frame has left the
    // queue either way.
    if (charge.get() != nullptr) charge.get()->remove(link::outbound_weight(*frame));
    if (!written) {
      channel->close();
      if (close_connection) close_connection(CloseCause::PeerGone);
      break;
    }
  }
  // Frames still queued are never written: they no longer count for the connection's user.
  charge = QueueDischarge();
  std::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void limit_send_buffer(asio::ip::tcp::socket& socket, std::size_t bytes) {
  // The option takes an int, so larger sizes are clamped to int's maximum; a failure to set it is
  // ignored.
  const int size = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
  std::error_code ignored;
  socket.set_option(asio::socket_base::send_buffer_size(size), ignored);
}

}  // namespace ov::gateway
