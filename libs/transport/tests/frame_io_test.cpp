/*
 * Tests write_frame and read_frame over a real loopback TCP pair and over a scripted in-memory
 * stream. Each case is checked with both read_frame and a freshly built FrameReader, which must
 * report the same errors for truncated streams and bad headers. Writer and reader coroutines are
 * spawned on the pair's io_context, which runs until no work is left; the tests then inspect the
 * result slots. The scripted stream caps each write so the tests can count write calls and inject
 * stream errors or zero-byte writes.
 */
#include "transport/frame_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include "transport/frame_reader.h"
#include "transport/tests/loopback.h"
#include "transport/tests/sample_frames.h"

namespace ov::transport {
namespace {

using namespace testing;
using protocol::Frame;
using protocol::FrameError;
using protocol::FrameType;

// Builds an 8-byte header by hand (u16 magic, u8 version, u8 type, u32 payload length), so tests
// can send headers that write_frame would never produce.
Bytes header(std::uint16_t magic, std::uint8_t version, std::uint8_t type, std::uint32_t len) {
  protocol::Writer w;
  w.u16(magic);
  w.u8(version);
  w.u8(type);
  w.u32(len);
  return std::move(w).take();
}

/// read_frame, and a fresh FrameReader's read(): both must give the same results.
struct NamedReader {
  const char* name;
  std::function<asio::awaitable<Transported<Frame>>(tcp::socket*)> read;
};

// The FrameReader variant builds a new reader on every call, so no bytes staged in one case carry
// over into the next.
const NamedReader kReaders[] = {
    {"read_frame", [](tcp::socket* s) { return read_frame(s); }},
    {"FrameReader",
     [](tcp::socket* s) -> asio::awaitable<Transported<Frame>> {
       FrameReader<tcp::socket> reader(*s);
       co_return co_await reader.read();
     }},
};

TEST(FrameIoTest, EveryTypeRoundTripsOverTcp) {
  const auto frames = sample_frames();
  std::set<FrameType> types;
  for (const auto& f : frames) types.insert(f.frame_type);
  // sample_frames has 22 frames, two of them Bridge, so the set holds 21 types. A dropped or
  // duplicated type changes this count.
  ASSERT_EQ(types.size(), 21u);

  TcpPair pair;
  // Writes the frames in order and stops at the first failed write, passing its error back.
  auto written_op = [&]() -> asio::awaitable<Transported<void>> {
    for (const auto& f : frames) {
      auto r = co_await write_frame(&pair.a, f);
      if (!r) co_return r;
    }
    co_return Transported<void>{};
  };
  // Both coroutines run on one context, so writer and reader interleave and neither needs the
  // whole stream buffered.
  auto written = spawn(pair.ctx, written_op());
  auto read_op = [&]() -> asio::awaitable<std::vector<Frame>> {
    std::vector<Frame> out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto f = co_await read_frame(&pair.b);
      if (!f) {
        // Stops at the first bad frame; the later vector comparison then shows how far reading
        // got.
        ADD_FAILURE() << "frame " << i << ": " << f.error().display();
        break;
      }
      out.push_back(std::move(*f));
    }
    co_return out;
  };
  auto read = spawn(pair.ctx, read_op());
  run(pair.ctx);
  // A coroutine that never completed leaves its slot empty, so that is checked before
  // dereferencing.
  ASSERT_TRUE(written->has_value() && read->has_value());
  EXPECT_TRUE(**written) << (*written)->error().display();
  EXPECT_EQ(**read, frames);
  // The last sample is the empty Bridge frame, so a zero-length payload must survive the round
  // trip.
  EXPECT_TRUE((**read).back().payload.empty());
}

TEST(FrameIoTest, StreamEndingInsideAFrameIsEarlyEof) {
  struct Case {
    const char* name;
    Bytes sent;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"5 header bytes",
       [] {
         // The header announces 10 payload bytes; cutting it to 5 ends the stream inside the
         // header itself.
         Bytes b = header(0x4F56, 1, 32, 10);
         b.resize(5);
         return b;
       }()},
      {"header only", header(0x4F56, 1, 32, 10)},
      {"inside the payload",
       [] {
         Bytes b = header(0x4F56, 1, 32, 10);
         // Sends 4 of the 10 announced payload bytes.
         b.resize(b.size() + 4, 0xAA);
         return b;
       }()},
  };
  for (const auto& reader : kReaders) {
    for (const auto& c : cases) {
      TcpPair pair;
      asio::write(pair.a, asio::buffer(c.sent));
      // Closing the send side makes the reader see end of stream at the cut instead of waiting for
      // more bytes.
      pair.a.shutdown(tcp::socket::shutdown_send);
      auto result = run_to_end(pair.ctx, reader.read(&pair.b));
      ASSERT_FALSE(result) << reader.name << ", " << c.name;
      EXPECT_EQ(result.error(), TransportError(IoError::unexpected_eof()))
          << reader.name << ", " << c.name << ": " << result.error().display();
      // The exact display text is pinned too, not just the error value.
      EXPECT_EQ(result.error().display(), "IO 错误: early eof");
    }
  }
}

TEST(FrameIoTest, HeaderIsCheckedBeforeAnyPayloadByte) {
  // Only the header is sent and the connection stays open: a reader that waited for the
  // payload would never finish.
  struct Case {
    const char* name;
    Bytes header;
    FrameError error;
  };
  // The bad-magic case with a wrong version shows that magic is checked before version. The length
  // case is one byte over the 4194304 limit the reader reports.
  const Case cases[] = {
      {"swapped magic", header(0x564F, 1, 32, 4), FrameError::bad_magic(0x564F)},
      {"bad magic and version", header(0x1234, 9, 32, 4), FrameError::bad_magic(0x1234)},
      {"version 2", header(0x4F56, 2, 32, 4), FrameError::unsupported_ver(2)},
      {"type 0", header(0x4F56, 1, 0, 4), FrameError::unknown_type(0)},
      {"type 37", header(0x4F56, 1, 37, 4), FrameError::unknown_type(37)},
      {"type 65", header(0x4F56, 1, 65, 4), FrameError::unknown_type(65)},
      {"type 255", header(0x4F56, 1, 255, 4), FrameError::unknown_type(255)},
      {"length 4194305", header(0x4F56, 1, 32, 4194305),
       FrameError::payload_too_large(4194305, 4194304)},
  };
  for (const auto& reader : kReaders) {
    for (const auto& c : cases) {
      TcpPair pair;
      asio::write(pair.a, asio::buffer(c.header));
      auto result = run_to_end(pair.ctx, reader.read(&pair.b));
      ASSERT_FALSE(result) << reader.name << ", " << c.name;
      EXPECT_EQ(result.error(), TransportError(c.error))
          << reader.name << ", " << c.name << ": " << result.error().display();
    }
  }
}

TEST(FrameIoTest, LargestPayloadIsAccepted) {
  for (const auto& reader : kReaders) {
    TcpPair pair;
    Frame frame{FrameType::Bridge, Bytes(protocol::kMaxPayload)};
    // i * 7 wraps modulo 256, giving a varying pattern, so a shifted or reordered byte breaks the
    // equality.
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = std::uint8_t(i * 7);
    auto written = spawn(pair.ctx, write_frame(&pair.a, frame));
    auto read = spawn(pair.ctx, reader.read(&pair.b));
    run(pair.ctx);
    ASSERT_TRUE(written->has_value() && read->has_value()) << reader.name;
    EXPECT_TRUE(**written) << reader.name;
    ASSERT_TRUE(**read) << reader.name << ": " << (*read)->error().display();
    EXPECT_TRUE(***read == frame) << reader.name;
  }
}

TEST(FrameIoTest, OversizeFrameIsWrittenButRejectedByTheReader) {
  TcpPair pair;
  // 5 × 1024 × 1024 = 5242880 bytes, above the 4194304 limit: write_frame sends it, and only the
  // reader refuses it.
  const Frame frame{FrameType::Bridge, Bytes(5 * 1024 * 1024, 0x42)};
  auto written = spawn(pair.ctx, write_frame(&pair.a, frame));
  auto rejected_op = [&]() -> asio::awaitable<Transported<Frame>> {
    auto result = co_await read_frame(&pair.b);
    // Drain the payload the reader left in the stream so the writer can finish.
    Bytes rest(frame.payload.size());
    co_await detail::read_exact(&pair.b, rest);
    co_return result;
  };
  auto rejected = spawn(pair.ctx, rejected_op());
  run(pair.ctx);
  ASSERT_TRUE(written->has_value() && rejected->has_value());
  EXPECT_TRUE(**written) << (*written)->error().display();
  ASSERT_FALSE(**rejected);
  EXPECT_EQ((*rejected)->error(),
            TransportError(FrameError::payload_too_large(5 * 1024 * 1024, 4194304)));
}

/// A write-only stream whose writes accept at most `accept` bytes, or fail with `error`.
struct ScriptedStream {
  using executor_type = asio::io_context::executor_type;
  // The maximum number of bytes a single write accepts.
  asio::io_context& ctx;
  std::size_t accept;
  // When set, every write fails with this code and accepts nothing.
  std::error_code error;
  // All accepted bytes in order, so tests can compare them with the encoded frame.
  Bytes received;
  int writes = 0;

  executor_type get_executor() { return ctx.get_executor(); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          ++writes;
          std::size_t n = 0;
          if (!error) {
            // Takes at most `accept` bytes, copying from the start of the first buffer in the
            // sequence.
            n = std::min(accept, asio::buffer_size(buffers));
            const auto* p =
                static_cast<const std::uint8_t*>(asio::buffer_sequence_begin(buffers)->data());
            received.insert(received.end(), p, p + n);
          }
          // The completion is posted rather than called inline, so it runs from the io_context
          // like a real asynchronous write.
          asio::post(ctx, [h = std::move(handler), e = error, n]() mutable { std::move(h)(e, n); });
        },
        token);
  }
};

TEST(FrameIoTest, WriteAllLoopAndWriteFailures) {
  const Frame frame{FrameType::LoginReq, Bytes(20, 0x33)};
  const auto reset = std::make_error_code(std::errc::connection_reset);
  struct Case {
    const char* name;
    std::size_t accept;
    std::error_code error;
    std::optional<IoError> expected;
    int writes;
  };
  // The frame is 8 header + 20 payload = 28 bytes: at 3 bytes per write that takes 10 writes (9
  // writes reach 27). A write that accepts 0 bytes ends the loop after one call with write_zero
  // instead of spinning.
  const Case cases[] = {
      {"all at once", 1000, {}, std::nullopt, 1},
      {"3 bytes per write", 3, {}, std::nullopt, 10},
      {"zero-byte write", 0, {}, IoError::write_zero(), 1},
      {"stream error", 1000, reset, IoError(reset), 1},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    // Aggregate order: context, accept cap, error, received bytes, write count.
    ScriptedStream stream{ctx, c.accept, c.error, {}, 0};
    auto result = run_to_end(ctx, write_frame(&stream, frame));
    EXPECT_EQ(stream.writes, c.writes) << c.name;
    if (!c.expected) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().display();
      EXPECT_EQ(stream.received, frame.encode()) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), TransportError(*c.expected)) << c.name;
    }
  }
  // The frame is encoded at the call: the awaitable may outlive a temporary frame.
  asio::io_context ctx;
  ScriptedStream chunked{ctx, 7, {}, {}, 0};
  // The temporary Frame is destroyed at the end of this statement, before the awaitable runs; 28
  // bytes in chunks of 7 take 4 writes.
  auto pending = write_frame(&chunked, Frame{FrameType::LoginReq, Bytes(20, 0x33)});
  EXPECT_TRUE(run_to_end(ctx, std::move(pending)));
  EXPECT_EQ(chunked.received, frame.encode());

  ScriptedStream zero{ctx, 0, {}, {}, 0};
  // Pins the display text of write_zero as it appears through a TransportError.
  EXPECT_EQ(run_to_end(ctx, write_frame(&zero, frame)).error().display(), "IO 错误: write zero");
}

}  // namespace
}  // namespace ov::transport
