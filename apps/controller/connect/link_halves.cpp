#include "controller/connect/link_halves.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ov::controller {

WriteHalf::~WriteHalf() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

std::expected<StreamHalves, std::error_code> split_stream(asio::ip::tcp::socket socket) {
  std::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::unexpected(ec);
  const auto executor = socket.get_executor();
  const int read_fd = socket.release(ec);
  if (ec) return std::unexpected(ec);
  const int write_fd = ::fcntl(read_fd, F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) {
    const std::error_code dup_error(errno, std::system_category());
    ::close(read_fd);
    return std::unexpected(dup_error);
  }

  // Both objects are made by assign(), which marks them as possible duplicates: Asio then
  // removes each descriptor from its poller before closing it, so closing one side never
  // leaves a stale registration behind for the other.
  asio::ip::tcp::socket read_socket(executor);
  asio::ip::tcp::socket write_socket(executor);
  read_socket.assign(protocol, read_fd, ec);
  if (ec) {
    ::close(read_fd);
    ::close(write_fd);
    return std::unexpected(ec);
  }
  write_socket.assign(protocol, write_fd, ec);
  if (ec) {
    ::close(write_fd);
    return std::unexpected(ec);
  }
  return StreamHalves{std::make_unique<ReadHalf>(std::move(read_socket)),
                      std::make_unique<WriteHalf>(std::move(write_socket))};
}

}  // namespace ov::controller
