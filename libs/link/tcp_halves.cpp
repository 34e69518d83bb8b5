#include "link/tcp_halves.h"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>

#include "transport/frame_io.h"
#include "transport/frame_reader.h"

namespace ov::link {

namespace {

using asio::ip::tcp;
using transport::Transported;

/// Runs `op` with its socket operations started on `strand`: in place when the caller runs
/// there, else as a coroutine spawned there and awaited. Cancelling the caller cancels the
/// spawned operation, which ends with operation_aborted as a direct call would.
template <class T>
asio::awaitable<Transported<T>> on_strand(asio::any_io_executor strand,
                                          asio::awaitable<Transported<T>> op) {
  if ((co_await asio::this_coro::executor) == strand) co_return co_await std::move(op);
  // Asio throws at a co_await once the caller is cancelled: answer as the operation would.
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  if (cancel_state.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(
        transport::TransportError(transport::IoError(asio::error::operation_aborted)));
  }
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

class TcpReadHalf final : public ReadHalf {
 public:
  TcpReadHalf(std::shared_ptr<tcp::socket> socket, asio::any_io_executor strand,
              std::size_t payload_limit)
      : socket_(std::move(socket)), strand_(std::move(strand)), reader_(*socket_, payload_limit) {}

  asio::awaitable<Transported<protocol::Frame>> read() override {
    return on_strand(strand_, reader_.read());
  }
  // Called by the task that reads, between reads: the reader is not in use.
  void end_handshake() override { reader_.set_payload_limit(protocol::kMaxPayload); }

 private:
  std::shared_ptr<tcp::socket> socket_;
  asio::any_io_executor strand_;
  transport::FrameReader<tcp::socket> reader_;
};

class TcpWriteHalf final : public WriteHalf {
 public:
  TcpWriteHalf(std::shared_ptr<tcp::socket> socket, asio::any_io_executor strand)
      : socket_(std::move(socket)), strand_(std::move(strand)) {}
  // A shutdown is one system call on the descriptor and leaves the socket object's
  // asynchronous state alone, so it may come from whichever thread lets the half go.
  ~TcpWriteHalf() override {
    std::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<Transported<void>> write(const protocol::Frame& frame) override {
    // write_frame encodes the frame at the call, so the hop does not refer to `frame`.
    return checked(on_strand(strand_, transport::write_frame(socket_.get(), frame)));
  }

 private:
  /// After a failed write the stream may end inside a frame, and a broken connection can
  /// leave a further write waiting for good: every later write gives the first error back
  /// without touching the socket. A cancelled write is not remembered.
  asio::awaitable<Transported<void>> checked(asio::awaitable<Transported<void>> op) {
    if (failed_) co_return std::unexpected(*failed_);
    auto done = co_await std::move(op);
    if (!done && !done.error().is_cancelled()) failed_ = done.error();
    co_return done;
  }

  std::shared_ptr<tcp::socket> socket_;
  asio::any_io_executor strand_;
  std::optional<transport::TransportError> failed_;
};

}  // namespace

TcpHalves make_tcp_halves(tcp::socket socket, asio::any_io_executor strand,
                          std::size_t payload_limit) {
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  return TcpHalves{std::make_unique<TcpReadHalf>(shared, strand, payload_limit),
                   std::make_unique<TcpWriteHalf>(std::move(shared), std::move(strand))};
}

}  // namespace ov::link
