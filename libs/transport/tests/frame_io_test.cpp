#include "transport/frame_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <asio/detached.hpp>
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
  ASSERT_EQ(types.size(), 21u);

  TcpPair pair;
  auto written_op = [&]() -> asio::awaitable<Transported<void>> {
    for (const auto& f : frames) {
      auto r = co_await write_frame(&pair.a, f);
      if (!r) co_return r;
    }
    co_return Transported<void>{};
  };
  auto written = spawn(pair.ctx, written_op());
  auto read_op = [&]() -> asio::awaitable<std::vector<Frame>> {
    std::vector<Frame> out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto f = co_await read_frame(&pair.b);
      if (!f) {
        ADD_FAILURE() << "frame " << i << ": " << f.error().display();
        break;
      }
      out.push_back(std::move(*f));
    }
    co_return out;
  };
  auto read = spawn(pair.ctx, read_op());
  run(pair.ctx);
  ASSERT_TRUE(written->has_value() && read->has_value());
  EXPECT_TRUE(**written) << (*written)->error().display();
  EXPECT_EQ(**read, frames);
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
         Bytes b = header(0x4F56, 1, 32, 10);
         b.resize(5);
         return b;
       }()},
      {"header only", header(0x4F56, 1, 32, 10)},
      {"inside the payload",
       [] {
         Bytes b = header(0x4F56, 1, 32, 10);
         b.resize(b.size() + 4, 0xAA);
         return b;
       }()},
  };
  for (const auto& reader : kReaders) {
    for (const auto& c : cases) {
      TcpPair pair;
      asio::write(pair.a, asio::buffer(c.sent));
      pair.a.shutdown(tcp::socket::shutdown_send);
      auto result = run_to_end(pair.ctx, reader.read(&pair.b));
      ASSERT_FALSE(result) << reader.name << ", " << c.name;
      EXPECT_EQ(result.error(), TransportError(IoError::unexpected_eof()))
          << reader.name << ", " << c.name << ": " << result.error().display();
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

/// A write-only stream whose writes accept at most `accept` bytes, or fail with `error`.
struct ScriptedStream {
  using executor_type = asio::io_context::executor_type;
  asio::io_context& ctx;
  std::size_t accept;
  std::error_code error;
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
            n = std::min(accept, asio::buffer_size(buffers));
            const auto* p =
                static_cast<const std::uint8_t*>(asio::buffer_sequence_begin(buffers)->data());
            received.insert(received.end(), p, p + n);
          }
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
  const Case cases[] = {
      {"all at once", 1000, {}, std::nullopt, 1},
      {"3 bytes per write", 3, {}, std::nullopt, 10},
      {"zero-byte write", 0, {}, IoError::write_zero(), 1},
      {"stream error", 1000, reset, IoError(reset), 1},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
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
  auto pending = write_frame(&chunked, Frame{FrameType::LoginReq, Bytes(20, 0x33)});
  EXPECT_TRUE(run_to_end(ctx, std::move(pending)));
  EXPECT_EQ(chunked.received, frame.encode());

  ScriptedStream zero{ctx, 0, {}, {}, 0};
  EXPECT_EQ(run_to_end(ctx, write_frame(&zero, frame)).error().display(), "IO 错误: write zero");
}

TEST(FrameIoTest, OversizeFrameIsRefusedByTheWriterBeforeAnyByte) {
  // Every reader would drop the link on its header: nothing of it may go out.
  asio::io_context ctx;
  ScriptedStream stream{ctx, 1 << 30, {}, {}, 0};
  const Frame oversize{FrameType::Bridge, Bytes(protocol::kMaxPayload + 1, 0x42)};
  auto refused = run_to_end(ctx, write_frame(&stream, oversize));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TransportError(oversized_frame_error()));
  EXPECT_EQ(stream.writes, 0);

  const Frame largest{FrameType::Bridge, Bytes(protocol::kMaxPayload, 0x42)};
  EXPECT_TRUE(run_to_end(ctx, write_frame(&stream, largest)));
  EXPECT_EQ(stream.received.size(), protocol::kFrameHeaderLen + protocol::kMaxPayload);
}

TEST(FrameIoTest, HandshakeLimitRefusesLargerFramesFromTheHeaderAlone) {
  // A connection whose peer has proved nothing: its readers take no frame above the
  // largest handshake frame, and say so from the header, before any payload byte.
  const std::uint32_t over = protocol::kMaxHandshakePayload + 1;
  const std::function<asio::awaitable<Transported<Frame>>(tcp::socket*)> limited[] = {
      [](tcp::socket* s) { return read_frame(s, protocol::kMaxHandshakePayload); },
      [](tcp::socket* s) -> asio::awaitable<Transported<Frame>> {
        FrameReader<tcp::socket> reader(*s, protocol::kMaxHandshakePayload);
        co_return co_await reader.read();
      },
  };
  for (const auto& read : limited) {
    TcpPair pair;
    asio::write(pair.a, asio::buffer(header(0x4F56, 1, 32, over)));
    auto result = run_to_end(pair.ctx, read(&pair.b));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              TransportError(FrameError::payload_too_large(over, protocol::kMaxHandshakePayload)));
  }

  // The largest handshake frame itself passes, and the limit can be raised for a link.
  TcpPair pair;
  FrameReader<tcp::socket> reader(pair.b, protocol::kMaxHandshakePayload);
  const Frame largest{FrameType::LoginReq, Bytes(protocol::kMaxHandshakePayload, 0x11)};
  const Frame session{FrameType::Bridge, Bytes(over, 0x22)};
  auto sent_op = [&]() -> asio::awaitable<void> {
    (void)co_await write_frame(&pair.a, largest);
    (void)co_await write_frame(&pair.a, session);
  };
  asio::co_spawn(pair.ctx, sent_op(), asio::detached);
  auto first = run_to_end(pair.ctx, reader.read());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->payload.size(), largest.payload.size());
  reader.set_payload_limit(protocol::kMaxPayload);
  auto second = run_to_end(pair.ctx, reader.read());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->payload.size(), session.payload.size());
}

TEST(FrameIoTest, AnnouncedLengthCostsNothingUntilItsBytesArrive) {
  // A header announcing 4 MiB and then a trickle: the buffers follow what arrived.
  TcpPair pair;
  FrameReader<tcp::socket> reader(pair.b);
  Bytes wire = header(0x4F56, 1, 32, static_cast<std::uint32_t>(protocol::kMaxPayload));
  wire.resize(wire.size() + 100, 0x5A);
  asio::write(pair.a, asio::buffer(wire));
  auto read = spawn(pair.ctx, reader.read());
  while (reader.buffered() < wire.size()) pair.ctx.run_one();
  EXPECT_FALSE(read->has_value());
  EXPECT_LT(reader.allocated(), 64u * 1024) << "bytes held for 108 received";

  // The rest arrives and the whole frame comes out.
  const Bytes rest(protocol::kMaxPayload - 100, 0x5A);
  auto sent_op = [&]() -> asio::awaitable<std::size_t> {
    co_return co_await asio::async_write(pair.a, asio::buffer(rest), asio::use_awaitable);
  };
  auto sent = spawn(pair.ctx, sent_op());
  run(pair.ctx);
  EXPECT_EQ(sent->value_or(0), rest.size());
  ASSERT_TRUE(read->has_value() && **read);
  EXPECT_EQ((**read)->payload, Bytes(protocol::kMaxPayload, 0x5A));
}

TEST(FrameIoTest, FramesHandedOutLeaveNoCopyInTheReader) {
  // A v1 hello carries a credential key: once the frame is out, the reader's own buffer
  // must not hold it any more, whether it came whole or in pieces.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    TcpPair pair;
    FrameReader<tcp::socket> reader(pair.b);
    const Frame secret{FrameType::DirectHello, Bytes(90, 0xC5)};
    const Frame after{FrameType::Heartbeat, Bytes(3, 0x01)};
    Bytes wire = secret.encode();
    const Bytes tail = after.encode();
    wire.insert(wire.end(), tail.begin(), tail.end());
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      asio::write(pair.a, asio::buffer(wire.data() + at, std::min(piece, wire.size() - at)));
    }
    auto first = run_to_end(pair.ctx, reader.read());
    ASSERT_TRUE(first && *first == secret) << piece;
    const ByteView kept = reader.staging_memory();
    EXPECT_EQ(std::count(kept.begin(), kept.end(), std::uint8_t{0xC5}), 0) << piece;
    auto second = run_to_end(pair.ctx, reader.read());
    ASSERT_TRUE(second && *second == after) << piece;
  }
}

}  // namespace
}  // namespace ov::transport
