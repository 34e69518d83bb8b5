// FrameReader on an arbitrary byte stream that arrives in pieces of arbitrary sizes: it must
// never crash, must give exactly the frames and the error that a plain walk over the whole
// stream gives (whatever the pieces), and must never hold much more memory than the bytes
// that have arrived. The first input bytes choose the piece sizes and the reader's payload
// limit; the rest is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <variant>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "protocol/frame.h"
#include "transport/frame_reader.h"

namespace {

using ov::protocol::Frame;
using ov::transport::IoError;
using ov::transport::TransportError;

/// A read-only stream handing out `bytes` in pieces whose sizes come from `sizes` in turn
/// (at least 1 byte each), then the end of the stream. Completions are posted, as a socket's.
struct PieceStream {
  using executor_type = asio::io_context::executor_type;
  asio::io_context& ctx;
  ov::ByteView bytes;
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  std::size_t next_size = 0;

  executor_type get_executor() { return ctx.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          const asio::mutable_buffer into = *asio::buffer_sequence_begin(buffers);
          std::size_t n = 0;
          std::error_code ec;
          if (at == bytes.size()) {
            ec = asio::error::eof;
          } else {
            const std::size_t piece = sizes.empty() ? 1 : sizes[next_size++ % sizes.size()];
            n = std::min({piece, into.size(), bytes.size() - at});
            std::copy_n(bytes.data() + at, n, static_cast<std::uint8_t*>(into.data()));
            at += n;
          }
          asio::post(ctx, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token);
  }
};

/// What a plain walk over the whole stream gives: the frames, then the error that ends it.
struct Walked {
  std::vector<Frame> frames;
  TransportError end = TransportError(IoError::unexpected_eof());
};

Walked walk(ov::ByteView stream, std::size_t limit) {
  Walked out;
  std::size_t at = 0;
  while (stream.size() - at >= ov::protocol::kFrameHeaderLen) {
    auto header = ov::protocol::parse_header(
        stream.subspan(at).first<ov::protocol::kFrameHeaderLen>(), limit);
    if (!header) {
      out.end = TransportError(header.error());
      return out;
    }
    const std::size_t whole = ov::protocol::kFrameHeaderLen + header->payload_len;
    if (stream.size() - at < whole) return out;  // early eof inside the payload
    const auto* body = stream.data() + at + ov::protocol::kFrameHeaderLen;
    out.frames.push_back(Frame{header->type, ov::Bytes(body, body + header->payload_len)});
    at += whole;
  }
  return out;
}

/// The memory a reader may hold for `received` bytes: the payload buffer at most doubles
/// what arrived (or takes its first step), the staging buffer is at most 16 KiB.
std::size_t allowance(std::size_t received) { return 2 * received + 48 * 1024; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0: the limit (handshake or session) and how many piece sizes follow (0..15).
  const std::size_t limit =
      (data[0] & 0x80) != 0 ? ov::protocol::kMaxPayload : ov::protocol::kMaxHandshakePayload;
  const std::size_t count = std::min<std::size_t>(data[0] & 0x0F, (size - 1) / 2);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    // Small pieces mostly, a large one now and then: 1..65536 bytes.
    sizes.push_back(std::size_t{1} + (std::size_t{data[1 + 2 * i]} << 8 | data[2 + 2 * i]));
  }
  const ov::ByteView stream(data + 1 + 2 * count, size - 1 - 2 * count);
  const Walked expected = walk(stream, limit);

  asio::io_context ctx;
  PieceStream piece_stream{ctx, stream, sizes};
  ov::transport::FrameReader<PieceStream> reader(piece_stream, limit);
  std::vector<Frame> got;
  std::optional<TransportError> end;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto frame = co_await reader.read();
          if (reader.allocated() > allowance(piece_stream.at)) std::abort();
          if (!frame) {
            end = frame.error();
            co_return;
          }
          got.push_back(std::move(*frame));
        }
      },
      asio::detached);
  ctx.run();

  if (!end || !(*end == expected.end)) std::abort();
  if (got != expected.frames) std::abort();
  return 0;
}
