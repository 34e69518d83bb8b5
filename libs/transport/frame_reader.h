#pragma once
// A frame reader that keeps what it has received between calls, so a read may be
// cancelled (a timed-out wait, a race with another event) without losing bytes: the next
// read() continues the same frame. Small frames are cut from a staging buffer filled by
// read-some calls; a frame larger than what is staged gets its payload allocated once and
// is read into directly.

#include <cstddef>
#include <cstring>
#include <optional>

#include <asio/ip/tcp.hpp>

#include "transport/frame_io.h"

namespace ov::transport {

template <class Stream>
class FrameReader {
 public:
  /// Reads from `stream`, which must outlive the reader; nobody else may read it.
  explicit FrameReader(Stream& stream) : stream_(stream) {}

  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  /// The next whole frame; same results as read_frame. When cancelled, the bytes received
  /// so far stay here and the next read() resumes from them. After any other error the
  /// stream no longer starts at a frame boundary: close it. One read() at a time.
  asio::awaitable<Transported<protocol::Frame>> read();

  /// The stream read from.
  Stream& stream() { return stream_; }
  /// Bytes received and not yet returned in a frame.
  std::size_t buffered() const {
    return (end_ - begin_) + (pending_ ? protocol::kFrameHeaderLen + pending_filled_ : 0);
  }

 private:
  /// Read-some size for headers and small frames.
  static constexpr std::size_t kStageSize = 16 * 1024;

  /// Adds `n` received bytes, then turns `ec` into the read error. Bytes are counted
  /// before the error is looked at, so nothing received is ever dropped.
  static std::optional<TransportError> received(std::size_t& filled, std::size_t n,
                                                const std::error_code& ec) {
    filled += n;
    if (ec) return TransportError(detail::read_error(ec));
    if (n == 0) return TransportError(IoError::unexpected_eof());
    return std::nullopt;
  }

  Stream& stream_;
  Bytes stage_;
  std::size_t begin_ = 0;  ///< first staged byte not yet returned
  std::size_t end_ = 0;    ///< one past the last staged byte
  /// A frame whose header is checked and whose payload is still arriving.
  std::optional<protocol::Frame> pending_;
  std::size_t pending_filled_ = 0;
};

template <class Stream>
asio::awaitable<Transported<protocol::Frame>> FrameReader<Stream>::read() {
  using protocol::kFrameHeaderLen;
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (pending_ && pending_filled_ == pending_->payload.size()) {
      protocol::Frame frame = std::move(*pending_);
      pending_.reset();
      pending_filled_ = 0;
      co_return frame;
    }

    const std::size_t staged = end_ - begin_;
    if (!pending_ && staged >= kFrameHeaderLen) {
      auto header = protocol::parse_header(
          std::span<const std::uint8_t, kFrameHeaderLen>(stage_.data() + begin_, kFrameHeaderLen));
      if (!header) co_return std::unexpected(TransportError(header.error()));
      const std::size_t len = header->payload_len;
      const std::uint8_t* body = stage_.data() + begin_ + kFrameHeaderLen;
      if (staged - kFrameHeaderLen >= len) {
        protocol::Frame frame{header->type, Bytes(body, body + len)};
        begin_ += kFrameHeaderLen + len;
        co_return frame;
      }
      pending_.emplace(protocol::Frame{header->type, Bytes(len)});
      pending_filled_ = staged - kFrameHeaderLen;
      std::memcpy(pending_->payload.data(), body, pending_filled_);
      begin_ = end_ = 0;
      continue;
    }

    if (cancel_state.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(TransportError(detail::aborted()));
    }

    if (pending_) {
      auto [ec, n] =
          co_await stream_.async_read_some(asio::buffer(pending_->payload.data() + pending_filled_,
                                                        pending_->payload.size() - pending_filled_),
                                           detail::kAsTuple);
      if (auto error = received(pending_filled_, n, ec)) co_return std::unexpected(*error);
      continue;
    }

    // Fewer than 8 bytes staged: move them to the front and fill up.
    if (stage_.empty()) stage_.resize(kStageSize);
    if (begin_ > 0) {
      std::memmove(stage_.data(), stage_.data() + begin_, staged);
      begin_ = 0;
      end_ = staged;
    }
    auto [ec, n] = co_await stream_.async_read_some(
        asio::buffer(stage_.data() + end_, stage_.size() - end_), detail::kAsTuple);
    if (auto error = received(end_, n, ec)) co_return std::unexpected(*error);
  }
}

// TCP readers are compiled once, in frame_reader.cpp: the coroutine is among the costliest
// code to compile, and every link uses it.
extern template class FrameReader<asio::ip::tcp::socket>;

}  // namespace ov::transport
