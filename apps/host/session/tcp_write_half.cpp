/*
 * Sends frames over a shared TCP socket. Destroying the write half shuts down only the sending
 * direction, so the peer sees the end while reads go on.
 */
#include "host/session/tcp_write_half.h"

#include "transport/frame_io.h"

namespace ov::host {

namespace {

class TcpWriteHalf final : public WriteHalf {
 public:
  explicit TcpWriteHalf(std::shared_ptr<asio::ip::tcp::socket> socket) : socket_(std::move(socket)) {}
  ~TcpWriteHalf() override {
    // The error_code overload keeps a failed shutdown, for example on a socket already closed,
    // from throwing out of the destructor.
    std::error_code ignored;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<std::expected<void, transport::TransportError>> write(
      const protocol::Frame& frame) override {
    return transport::write_frame(*socket_, frame);
  }

 private:
  std::shared_ptr<asio::ip::tcp::socket> socket_;
};

}  // namespace

std::unique_ptr<WriteHalf> make_tcp_write_half(std::shared_ptr<asio::ip::tcp::socket> socket) {
  return std::make_unique<TcpWriteHalf>(std::move(socket));
}

}  // namespace ov::host
