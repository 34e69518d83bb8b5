#include "gateway/server/gateway_frame_reader.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <span>

namespace ov::gateway {

namespace {

using transport::IoError;
using transport::TransportError;
template <class T>
using Transported = std::expected<T, TransportError>;

constexpr auto kReadTuple = asio::experimental::as_tuple(asio::use_awaitable);
/// The most a payload buffer grows by in one read: memory follows what has arrived.
constexpr std::size_t kPayloadStep = 16 * 1024;
constexpr std::size_t kScratchSize = 8 * 1024;

/// One read-some into `into`: the count, or the error (the end of the stream inside a frame
/// is "early eof").
asio::awaitable<Transported<std::size_t>> read_some(asio::ip::tcp::socket* socket,
                                                    std::span<std::uint8_t> into) {
  auto [ec, n] =
      co_await socket->async_read_some(asio::buffer(into.data(), into.size()), kReadTuple);
  if (ec == asio::error::eof || (!ec && n == 0)) {
    co_return std::unexpected(TransportError(IoError::unexpected_eof()));
  }
  if (ec) co_return std::unexpected(TransportError(IoError(ec)));
  co_return n;
}

}  // namespace

asio::awaitable<Transported<protocol::Frame>> GatewayFrameReader::read(FrameLimits limits) {
  std::array<std::uint8_t, protocol::kFrameHeaderLen> header;
  for (std::size_t filled = 0; filled < header.size();) {
    auto got = co_await read_some(&socket_, std::span(header).subspan(filled));
    if (!got) co_return std::unexpected(got.error());
    filled += *got;
  }
  auto parsed = protocol::parse_header(header);
  if (!parsed) co_return std::unexpected(TransportError(parsed.error()));
  const std::size_t length = parsed->payload_len;
  if (length > limits.max_payload) {
    co_return std::unexpected(
        TransportError(protocol::FrameError::payload_too_large(length, limits.max_payload)));
  }

  protocol::Frame frame{parsed->type, {}};
  const std::size_t kept = std::min(length, kept_payload(parsed->type));
  while (frame.payload.size() < kept) {
    const std::size_t filled = frame.payload.size();
    const std::size_t room = filled + std::min(kept - filled, kPayloadStep);
    // Exactly one step more: a resize alone would double the buffer, holding up to twice
    // what a peer that stops half way has sent.
    frame.payload.reserve(room);
    frame.payload.resize(room);
    auto got = co_await read_some(&socket_, std::span(frame.payload).subspan(filled));
    if (!got) co_return std::unexpected(got.error());
    frame.payload.resize(filled + *got);
  }
  if (auto skipped = co_await skip(length - kept); !skipped) {
    co_return std::unexpected(skipped.error());
  }
  co_return frame;
}

asio::awaitable<Transported<void>> GatewayFrameReader::skip(std::size_t count) {
  if (count > 0 && scratch_.empty()) scratch_.resize(kScratchSize);
  while (count > 0) {
    auto got =
        co_await read_some(&socket_, std::span(scratch_).first(std::min(count, scratch_.size())));
    if (!got) co_return std::unexpected(got.error());
    count -= *got;
  }
  co_return Transported<void>{};
}

}  // namespace ov::gateway
