/*
 * Tests FrameReader on a loopback pair with three scenarios: back-to-back frames of many sizes, a
 * read cancelled partway through a frame, and a read that loses a race against a timer. Both
 * interruption tests check one invariant. Bytes the reader has already taken stay buffered, so the
 * next read() resumes the same frame without losing or re-reading bytes.
 */
#include "transport/frame_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "transport/tests/loopback.h"
#include "transport/tests/sample_frames.h"

namespace ov::transport {
namespace {

using namespace testing;
using protocol::Frame;
using protocol::FrameType;

// Payload byte i is seed + 13·i modulo 256; seed 1 gives 1, 14, 27, …, so equal payloads also mean
// bytes at the right offsets.
Frame patterned(FrameType type, std::size_t size, std::uint8_t seed) {
  Frame f{type, Bytes(size)};
  for (std::size_t i = 0; i < size; ++i) f.payload[i] = static_cast<std::uint8_t>(seed + i * 13);
  return f;
}

TEST(FrameReaderTest, ReadsBackToBackFramesOfAllSizes) {
  // Small frames share the staging buffer; the large ones outgrow it.
  auto frames = sample_frames();
  // 16376 payload bytes plus the 8-byte header make a 16384-byte frame. The next frame is 8 bytes
  // longer, and 1 << 20 is far beyond both.
  frames.push_back(patterned(FrameType::Bridge, 16 * 1024 - 8, 1));
  frames.push_back(patterned(FrameType::Bridge, 16 * 1024, 2));
  frames.push_back(patterned(FrameType::Bridge, 1 << 20, 3));
  frames.push_back(Frame{FrameType::Heartbeat, {}});
  Bytes wire;
  for (const auto& f : frames) {
    const Bytes b = f.encode();
    wire.insert(wire.end(), b.begin(), b.end());
  }

  TcpPair pair;
  FrameReader<tcp::socket> reader(pair.b);
  auto sent_op = [&]() -> asio::awaitable<std::size_t> {
    co_return co_await asio::async_write(pair.a, asio::buffer(wire), asio::use_awaitable);
  };
  auto sent = spawn(pair.ctx, sent_op());
  auto got_op = [&]() -> asio::awaitable<std::vector<Frame>> {
    std::vector<Frame> out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto f = co_await reader.read();
      if (!f) {
        ADD_FAILURE() << "frame " << i << ": " << f.error().display();
        break;
      }
      out.push_back(std::move(*f));
    }
    co_return out;
  };
  auto got = spawn(pair.ctx, got_op());
  run(pair.ctx);
  // value_or(0) turns a writer that never finished into a failed comparison instead of a bad
  // dereference.
  EXPECT_EQ(sent->value_or(0), wire.size());
  ASSERT_TRUE(got->has_value());
  ASSERT_EQ((**got).size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE((**got)[i] == frames[i]) << i;
  // Once the last frame is returned nothing may remain staged, so no frame was over-read.
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReaderTest, CancelledReadKeepsItsBytes) {
  const Frame big = patterned(FrameType::Bridge, 60000, 9);
  const Frame next = patterned(FrameType::Heartbeat, 4, 1);
  Bytes wire = big.encode();
  const Bytes tail = next.encode();
  wire.insert(wire.end(), tail.begin(), tail.end());

  // Where the cancellation hits: before any byte, inside the header, right after it,
  // inside the payload.
  for (std::size_t split : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{30008}}) {
    // The splits are 0, 5, 8 (exactly the header), and 30008, which is 30000 bytes into the
    // 60000-byte payload.
    TcpPair pair;
    FrameReader<tcp::socket> reader(pair.b);
    asio::write(pair.a, asio::buffer(wire.data(), split));

    asio::cancellation_signal cancel;
    std::optional<Transported<Frame>> first;
    asio::co_spawn(pair.ctx, reader.read(),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr e, Transported<Frame> r) {
                                                  if (e) std::rethrow_exception(e);
                                                  first = std::move(r);
                                                }));
    // poll starts the read; the following loop then runs handlers until the reader has staged
    // every sent byte, so the cancel hits a read that is waiting for more.
    pair.ctx.poll();
    while (reader.buffered() < split) pair.ctx.run_one();
    ASSERT_FALSE(first) << split;
    // Terminal cancellation through the bound slot ends the pending read, which must then report a
    // cancellation error.
    cancel.emit(asio::cancellation_type::terminal);
    run(pair.ctx);
    ASSERT_TRUE(first) << split;
    ASSERT_FALSE(*first) << split;
    EXPECT_TRUE(first->error().is_cancelled()) << split << ": " << first->error().display();
    // The cancelled read keeps exactly the split bytes it had taken.
    EXPECT_EQ(reader.buffered(), split);

    auto sent_op = [&]() -> asio::awaitable<std::size_t> {
      co_return co_await asio::async_write(
          pair.a, asio::buffer(wire.data() + split, wire.size() - split), asio::use_awaitable);
    };
    auto sent = spawn(pair.ctx, sent_op());
    // This read starts with split bytes already staged and must finish the same 60000-byte frame.
    auto again = spawn(pair.ctx, reader.read());
    run(pair.ctx);
    EXPECT_EQ(sent->value_or(0), wire.size() - split) << split;
    ASSERT_TRUE(again->has_value() && **again) << split;
    EXPECT_TRUE(***again == big) << split;
    // The heartbeat after it arrives intact, so neither read consumed bytes past the big frame.
    auto after = run_to_end(pair.ctx, reader.read());
    ASSERT_TRUE(after) << split;
    EXPECT_EQ(*after, next) << split;
  }
}

TEST(FrameReaderTest, TimedOutWaitResumesTheSameFrame) {
  using namespace asio::experimental::awaitable_operators;
  using namespace std::chrono_literals;
  const Frame frame = patterned(FrameType::Bridge, 100, 5);
  const Bytes wire = frame.encode();

  TcpPair pair;
  FrameReader<tcp::socket> reader(pair.b);
  asio::steady_timer timer(pair.ctx);
  auto wait_for =
      [&](auto limit) -> asio::awaitable<std::variant<Transported<Frame>, std::monostate>> {
    timer.expires_after(limit);
    co_return co_await (reader.read() || timer.async_wait(asio::use_awaitable));
  };

  // 50 of the 108 frame bytes (8 header + 100 payload), so the frame cannot complete and the 20 ms
  // timer wins.
  asio::write(pair.a, asio::buffer(wire.data(), 50));
  auto timed_out = run_to_end(pair.ctx, wait_for(20ms));
  EXPECT_EQ(timed_out.index(), 1u);

  asio::write(pair.a, asio::buffer(wire.data() + 50, wire.size() - 50));
  // The 60 s limit only bounds a hang; the read completes as soon as the remaining 58 bytes
  // arrive.
  auto done = run_to_end(pair.ctx, wait_for(60s));
  ASSERT_EQ(done.index(), 0u);
  ASSERT_TRUE(std::get<0>(done));
  EXPECT_EQ(*std::get<0>(done), frame);
}

}  // namespace
}  // namespace ov::transport
