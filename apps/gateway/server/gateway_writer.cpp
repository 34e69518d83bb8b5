#include "gateway/server/gateway_writer.h"

#include "transport/frame_io.h"

namespace ov::gateway {

asio::awaitable<void> gateway_writer_task(std::shared_ptr<asio::ip::tcp::socket> socket,
                                          std::shared_ptr<rt::Receiver<protocol::Frame>> channel) {
  while (auto frame = co_await channel->recv()) {
    if (auto written = co_await transport::write_frame(socket.get(), *frame); !written) {
      channel->close();
      break;
    }
  }
  std::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace ov::gateway
