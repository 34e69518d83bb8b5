/*
 * Tests the TCP link halves over a loopback connection on a four-thread runtime: reading and
 * writing from separate tasks at once, shutting only the sending direction by dropping the write
 * half, repeated errors after a failed write, and a timed-out read that must not lose bytes it
 * already took. The helpers drive the halves as tasks. read_n collects frames, write_all sends a
 * list, and echo plays the far end with the transport frame functions and returns how many frames
 * it sent back.
 */
#include "link/tcp_halves.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "link/tests/loopback.h"
#include "runtime/runtime.h"
#include "runtime/timeout.h"
#include "transport/frame_io.h"
#include "transport/frame_reader.h"

namespace ov::link {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using protocol::Frame;
using protocol::FrameType;
using testing::numbered;

// Stops at the first read error, so a vector shorter than n tells the caller the stream ended or
// failed before n frames arrived.
asio::awaitable<std::vector<Frame>> read_n(ReadHalf* half, std::size_t n) {
  std::vector<Frame> out;
  while (out.size() < n) {
    auto frame = co_await half->read();
    if (!frame) break;
    out.push_back(std::move(*frame));
  }
  co_return out;
}

// Takes the frames by value so the spawned task owns them. Returns false on the first failed
// write, and later frames are not sent.
asio::awaitable<bool> write_all(WriteHalf* half, std::vector<Frame> frames) {
  for (const Frame& frame : frames) {
    if (!co_await half->write(frame)) co_return false;
  }
  co_return true;
}

/// Echoes every frame back until the link ends its sending direction.
asio::awaitable<std::size_t> echo(tcp::socket* peer) {
  // Counts only frames that were both read and written back. A read error returns the count so
  // far, including the end that the link's shutdown causes.
  std::size_t echoed = 0;
  for (;;) {
    auto frame = co_await transport::read_frame(peer);
    if (!frame) co_return echoed;
    if (!co_await transport::write_frame(peer, *frame)) co_return echoed;
    ++echoed;
  }
}

class TcpHalvesTest : public ::testing::Test {
 protected:
  rt::Runtime rt_{{.worker_threads = 4}};
};

TEST_F(TcpHalvesTest, AReadingTaskAndAWritingTaskOnOtherStrandsShareTheSocket) {
  testing::Loopback conn = rt_.block_on(testing::connect_loopback());
  std::vector<Frame> frames;
  // Sizes run from 4 to 40003 bytes in a scattered order, so frames cross many socket reads and
  // writes. For example, i = 1 gives 7923 and i = 6 gives 4 + 47514 % 40000 = 7518.
  for (std::uint32_t i = 0; i < 300; ++i) frames.push_back(numbered(i, 4 + (i * 7919) % 40000));

  // Three tasks, three strands, none of them the link's: each operation hops there.
  auto echoing = rt_.spawn(echo(&conn.peer));
  auto reading = rt_.spawn(read_n(conn.halves.read.get(), frames.size()));
  auto writing = rt_.spawn(write_all(conn.halves.write.get(), frames));
  // The outer check is that the task produced a result; the inner one is that every write
  // succeeded.
  auto wrote = rt_.block_on(writing.join());
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  auto read = rt_.block_on(reading.join());
  ASSERT_TRUE(read);
  // Comparing the whole vector checks order and content, and numbered() makes each frame distinct.
  EXPECT_EQ(*read, frames);

  // Dropping the write half shuts the sending direction, which ends echo's read loop. Only then
  // can its join return, with all 300 frames echoed.
  conn.halves.write.reset();
  auto echoed = rt_.block_on(echoing.join());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, frames.size());
}

TEST_F(TcpHalvesTest, DroppingTheWriteHalfEndsOnlyTheSendingDirection) {
  testing::Loopback conn = rt_.block_on(testing::connect_loopback());
  // The read starts before the write half is dropped, so the test covers a read already pending
  // when the sending direction shuts.
  auto waiting = rt_.spawn(conn.halves.read->read());  // outstanding while the half goes
  conn.halves.write.reset();

  // The peer sees the shutdown as an unexpected end of file on its next frame read.
  auto end = rt_.block_on(transport::read_frame(&conn.peer));
  ASSERT_FALSE(end);
  ASSERT_NE(end.error().io(), nullptr);
  EXPECT_EQ(end.error().io()->kind(), transport::IoError::Kind::UnexpectedEof);

  const Frame after = numbered(1, 64);
  // The peer can still send after the link's sending direction has closed, and the pending read
  // receives that frame.
  ASSERT_TRUE(rt_.block_on(transport::write_frame(&conn.peer, after)));
  auto read = rt_.block_on(waiting.join());
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read) << read->error().display();
  EXPECT_EQ(**read, after);

  // Closing the peer ends the stream from the other side, so the read half now reports an error.
  conn.peer.close();
  auto closed = rt_.block_on(conn.halves.read->read());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "IO 错误: early eof");
}

TEST_F(TcpHalvesTest, WritesAfterAFailureGiveItsErrorAtOnce) {
  testing::Loopback conn = rt_.block_on(testing::connect_loopback());
  conn.peer.close();
  // The first writes may still be taken before the peer's reset comes back.
  std::optional<std::string> first_error;
  // Writes up to 100 frames until one fails and keeps that first error's display text. The test
  // fails if none fails.
  for (int i = 0; i < 100 && !first_error; ++i) {
    auto written = rt_.block_on(conn.halves.write->write(numbered(i, 64)));
    if (!written) first_error = written.error().display();
  }
  ASSERT_TRUE(first_error.has_value());
  for (int i = 0; i < 5; ++i) {
    // Each later write must finish within two seconds and fail with the same text as the first
    // failure.
    auto again = rt_.block_on(rt::with_timeout(2s, conn.halves.write->write(numbered(i, 64))));
    ASSERT_TRUE(again.has_value()) << "write " << i << " did not complete";
    ASSERT_FALSE(*again);
    EXPECT_EQ(again->error().display(), *first_error);
  }
}

TEST_F(TcpHalvesTest, AReadCancelledFromAnotherStrandKeepsItsBytes) {
  testing::Loopback conn = rt_.block_on(testing::connect_loopback());
  const Frame whole = numbered(9, 5000);
  const Bytes wire = whole.encode();
  // Only the first 11 bytes of the encoded frame are sent, so the read that follows gets part of a
  // frame and has to wait for the rest.
  asio::write(conn.peer, asio::buffer(wire.data(), 11));

  // with_timeout stops the read after 100 ms. An empty result means the wait ran out instead of
  // the read completing.
  auto first = rt_.block_on(rt::with_timeout(100ms, conn.halves.read->read()));
  EXPECT_FALSE(first) << "the wait ran out";

  asio::write(conn.peer, asio::buffer(wire.data() + 11, wire.size() - 11));
  // Sending the rest must yield the whole frame, which shows the 11 bytes taken by the cancelled
  // read were kept.
  auto second = rt_.block_on(rt::with_timeout(10s, conn.halves.read->read()));
  ASSERT_TRUE(second);
  ASSERT_TRUE(*second) << second->error().display();
  EXPECT_EQ(**second, whole);
}

}  // namespace
}  // namespace ov::link
