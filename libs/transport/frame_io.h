#pragma once
// Frame I/O over any Asio byte stream (a TCP socket, a unix socket, a test double):
// write_frame puts one frame on the stream, read_frame takes one off it.
//
// These are templates, so this header pulls in Asio; include it only where streams live.
// read_frame owns its partly read frame: abandoning it half way (a timeout, a race with
// another event) loses those bytes. Links that wait with a time limit use FrameReader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/frame.h"
#include "transport/transport_error.h"

namespace ov::transport {

template <class T>
using Transported = std::expected<T, TransportError>;

namespace detail {

inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

/// A read error: the end of the stream inside a frame is "early eof".
inline IoError read_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return IoError::unexpected_eof();
  return IoError(ec);
}

inline IoError aborted() { return IoError(asio::error::operation_aborted); }

// Each coroutine here checks its cancellation state before it starts a stream operation.
// Asio throws at a co_await once the state is cancelled; checking first turns a
// cancellation that arrived between two steps into an error value instead.

/// The write-all loop over one contiguous buffer, which the coroutine owns. `stream` must
/// outlive the awaitable.
template <class Stream>
asio::awaitable<Transported<void>> write_all(Stream* stream, Bytes wire) {
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  std::size_t written = 0;
  while (written < wire.size()) {
    if (cancel_state.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(TransportError(aborted()));
    }
    auto [ec, n] = co_await stream->async_write_some(
        asio::buffer(wire.data() + written, wire.size() - written), kAsTuple);
    if (ec) co_return std::unexpected(TransportError(IoError(ec)));
    if (n == 0) co_return std::unexpected(TransportError(IoError::write_zero()));
    written += n;
  }
  co_return Transported<void>{};
}

}  // namespace detail

/// Writes `frame` (header and payload from one contiguous buffer) with a write-all loop.
/// The frame is encoded at the call, so the awaitable does not refer to `frame` and may
/// outlive it; `stream` must outlive the awaitable. No size check. Errors: Io "write zero"
/// when a write accepts no bytes, else the stream's error (operation_aborted when cancelled).
template <class Stream>
asio::awaitable<Transported<void>> write_frame(Stream* stream, const protocol::Frame& frame) {
  return detail::write_all(stream, frame.encode());
}

namespace detail {

/// Fills `buffer` completely. One read-some call per loop takes all the stream has ready
/// (a composed async_read would cap each call at 64 KiB). `stream` and `buffer` must outlive
/// the awaitable.
template <class Stream>
asio::awaitable<Transported<void>> read_exact(Stream* stream, std::span<std::uint8_t> buffer) {
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    if (cancel_state.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(TransportError(aborted()));
    }
    auto [ec, n] = co_await stream->async_read_some(
        asio::buffer(buffer.data() + filled, buffer.size() - filled), kAsTuple);
    if (ec) co_return std::unexpected(TransportError(read_error(ec)));
    if (n == 0) co_return std::unexpected(TransportError(IoError::unexpected_eof()));
    filled += n;
  }
  co_return Transported<void>{};
}

}  // namespace detail

/// Reads one whole frame. The 8 header bytes are checked (magic, version, type, length)
/// before any payload byte is read, and the payload is allocated once.
/// `stream` must outlive the awaitable. Errors: Io "early eof" when the stream ends before
/// the whole frame (also at once), Io with the stream's error, Proto with the header's
/// FrameError.
template <class Stream>
asio::awaitable<Transported<protocol::Frame>> read_frame(Stream* stream) {
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  std::array<std::uint8_t, protocol::kFrameHeaderLen> header;
  if (auto got = co_await detail::read_exact(stream, header); !got) {
    co_return std::unexpected(got.error());
  }
  auto parsed = protocol::parse_header(header);
  if (!parsed) co_return std::unexpected(TransportError(parsed.error()));

  protocol::Frame frame{parsed->type, Bytes(parsed->payload_len)};
  if (frame.payload.empty()) co_return frame;
  if (cancel_state.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(TransportError(detail::aborted()));
  }
  if (auto got = co_await detail::read_exact(stream, frame.payload); !got) {
    co_return std::unexpected(got.error());
  }
  co_return frame;
}

}  // namespace ov::transport
