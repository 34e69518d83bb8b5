#pragma once
// Frame I/O over any Asio byte stream (a TCP socket, a unix socket, a test double):
// write_frame puts one frame on the stream, read_frame takes one off it.
//
// These are templates, so this header pulls in Asio; include it only where streams live.
// read_frame owns its partly read frame: abandoning it half way (a timeout, a race with
// another event) loses those bytes. Links that wait with a time limit use FrameReader.
//
// Memory follows the bytes that arrived, never a header's word: a payload buffer grows as
// its bytes come in, so a peer that announces 4 MiB and sends nothing costs nothing.

#include <string.h>  // explicit_bzero

#include <algorithm>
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

/// Overwrites `n` bytes at `p` in a way the compiler keeps: frames may carry credentials
/// (a v1 hello's key, the host key in Register and BridgeAttach).
inline void wipe(std::uint8_t* p, std::size_t n) noexcept {
  if (n > 0) ::explicit_bzero(p, n);
}

/// The first step of a payload buffer's growth; it then doubles with what has arrived.
inline constexpr std::size_t kFirstPayloadStep = 4 * 1024;

/// The size to grow a payload buffer of `size` bytes to, for a payload of `len` bytes of which
/// `need` must fit: at least double, at least `step`, never more than `len`.
inline std::size_t grown_size(std::size_t size, std::size_t need, std::size_t len,
                              std::size_t step) {
  return std::min(len, std::max({need, size * 2, step}));
}

// Each coroutine here checks its cancellation state before it starts a stream operation.
// Asio throws at a co_await once the state is cancelled; checking first turns a
// cancellation that arrived between two steps into an error value instead.

/// The buffer write_all owns, wiped when it is released unless it holds nothing secret.
struct WireBuffer {
  Bytes bytes;
  bool wipe_after = true;

  WireBuffer(Bytes wire, bool secret) : bytes(std::move(wire)), wipe_after(secret) {}
  WireBuffer(WireBuffer&& other) noexcept
      : bytes(std::move(other.bytes)), wipe_after(other.wipe_after) {}
  WireBuffer(const WireBuffer&) = delete;
  WireBuffer& operator=(const WireBuffer&) = delete;
  WireBuffer& operator=(WireBuffer&&) = delete;
  ~WireBuffer() {
    if (wipe_after) wipe(bytes.data(), bytes.size());
  }
};

/// The write-all loop over one contiguous buffer, which the coroutine owns. `stream` must
/// outlive the awaitable.
template <class Stream>
asio::awaitable<Transported<void>> write_all(Stream* stream, WireBuffer wire) {
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  const Bytes& bytes = wire.bytes;
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (cancel_state.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(TransportError(aborted()));
    }
    auto [ec, n] = co_await stream->async_write_some(
        asio::buffer(bytes.data() + written, bytes.size() - written), kAsTuple);
    if (ec) co_return std::unexpected(TransportError(IoError(ec)));
    if (n == 0) co_return std::unexpected(TransportError(IoError::write_zero()));
    written += n;
  }
  co_return Transported<void>{};
}

inline asio::awaitable<Transported<void>> refuse_oversized() {
  co_return std::unexpected(TransportError(oversized_frame_error()));
}

}  // namespace detail

/// Writes `frame` (header and payload from one contiguous buffer) with a write-all loop.
/// The frame is encoded at the call, so the awaitable does not refer to `frame` and may
/// outlive it; `stream` must outlive the awaitable. The encoded copy is wiped once written, except
/// for a Bridge frame (sealed, nothing in clear). Errors: oversized_frame_error() for a payload
/// above kMaxPayload, which every reader would reject (nothing is written); Io "write zero" when a
/// write accepts no bytes, else the stream's error (operation_aborted when cancelled).
template <class Stream>
asio::awaitable<Transported<void>> write_frame(Stream* stream, const protocol::Frame& frame) {
  if (frame.payload.size() > protocol::kMaxPayload) return detail::refuse_oversized();
  return detail::write_all(
      stream, detail::WireBuffer(frame.encode(), frame.frame_type != protocol::FrameType::Bridge));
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

/// Reads one whole frame of at most `max_payload` payload bytes (kMaxPayload at most; the
/// state of the connection decides: kMaxHandshakePayload before its handshake succeeded).
/// The 8 header bytes are checked (magic, version, type, length) before any payload byte is
/// read; the payload buffer then grows with the bytes that arrive.
/// `stream` must outlive the awaitable. Errors: Io "early eof" when the stream ends before the
/// whole frame (also at once), Io with the stream's error, Proto with the header's FrameError.
template <class Stream>
asio::awaitable<Transported<protocol::Frame>> read_frame(
    Stream* stream, std::size_t max_payload = protocol::kMaxPayload) {
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  std::array<std::uint8_t, protocol::kFrameHeaderLen> header;
  if (auto got = co_await detail::read_exact(stream, header); !got) {
    co_return std::unexpected(got.error());
  }
  auto parsed = protocol::parse_header(header, std::min(max_payload, protocol::kMaxPayload));
  if (!parsed) co_return std::unexpected(TransportError(parsed.error()));

  protocol::Frame frame{parsed->type, {}};
  const std::size_t len = parsed->payload_len;
  std::size_t filled = 0;
  while (filled < len) {
    if (cancel_state.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(TransportError(detail::aborted()));
    }
    Bytes& payload = frame.payload;
    if (filled == payload.size()) {
      payload.resize(
          detail::grown_size(payload.size(), filled + 1, len, detail::kFirstPayloadStep));
    }
    auto [ec, n] = co_await stream->async_read_some(
        asio::buffer(payload.data() + filled, payload.size() - filled), detail::kAsTuple);
    if (ec) co_return std::unexpected(TransportError(detail::read_error(ec)));
    if (n == 0) co_return std::unexpected(TransportError(IoError::unexpected_eof()));
    filled += n;
  }
  co_return frame;
}

}  // namespace ov::transport
