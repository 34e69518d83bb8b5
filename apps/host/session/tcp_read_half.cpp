/*
 * Puts a shared TCP socket behind the ReadHalf interface, using a frame reader that keeps its
 * buffer between reads. Also turns an Asio endpoint into a SocketAddress by copying its port and
 * raw address bytes.
 */
#include "host/session/tcp_read_half.h"

#include "transport/frame_reader.h"

namespace ov::host {

namespace {

class TcpReadHalf final : public ReadHalf {
 public:
  // reader_ is declared after socket_, so it is built from the socket already moved in.
  explicit TcpReadHalf(std::shared_ptr<asio::ip::tcp::socket> socket)
      : socket_(std::move(socket)), reader_(*socket_) {}

  asio::awaitable<std::expected<protocol::Frame, transport::TransportError>> read() override {
    return reader_.read();
  }

 private:
  std::shared_ptr<asio::ip::tcp::socket> socket_;
  transport::FrameReader<asio::ip::tcp::socket> reader_;
};

}  // namespace

std::unique_ptr<ReadHalf> make_tcp_read_half(std::shared_ptr<asio::ip::tcp::socket> socket) {
  return std::make_unique<TcpReadHalf>(std::move(socket));
}

SocketAddress to_socket_address(const asio::ip::tcp::endpoint& endpoint) {
  SocketAddress out;
  out.port = endpoint.port();
  const auto address = endpoint.address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    // The four IPv4 bytes fill the front of out.address, and family keeps whatever SocketAddress
    // gives it by default.
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  } else {
    // An IPv4-mapped IPv6 address takes this branch too, because is_v4() is false for it.
    out.family = SocketAddress::Family::V6;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  }
  return out;
}

}  // namespace ov::host
