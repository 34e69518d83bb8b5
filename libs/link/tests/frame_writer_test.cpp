/*
 * Tests the link's frame writer, which drains an outbound channel of frames in order and slips the
 * newest frame from its video mailbox in right after whatever write is in flight. Most tests drive
 * it through ScriptedHalf, a write half that reports each step as an event string, can hold one
 * write at a gate and can fail chosen frames. Each test then asserts the exact event sequence up
 * to the release of the half ("closed"). The last two tests run the writer over a real loopback
 * TCP connection to check order, the shutdown of the sending side and close_and_drain's time
 * limit.
 */
#include "link/frame_writer.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "link/tests/loopback.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "runtime/timeout.h"
#include "runtime/unbounded_channel.h"
#include "transport/frame_io.h"

namespace ov::link {
namespace {

using namespace std::chrono_literals;
using protocol::Frame;
using protocol::FrameType;
using Events = std::vector<std::string>;

// Tests tell frames apart by payload text alone; every labelled frame is a Bridge frame, which the
// loopback test uses to skip the mailbox's frames.
Frame labelled(std::string_view label) {
  return Frame{FrameType::Bridge, Bytes(label.begin(), label.end())};
}

std::string label_of(const Frame& frame) {
  return std::string(frame.payload.begin(), frame.payload.end());
}

/// A write half that reports every step as an event ("start:X", "wrote:X", "fail:X",
/// "closed"), can hold a write at a gate until the test opens it, and fails chosen frames.
struct Script {
  // The destructor of the half also reports through this sender, so "closed" shows the moment the
  // writer let the half go.
  rt::UnboundedSender<std::string> events;
  std::mutex m;
  // A gate is removed by the first write of its label, so only that one write waits and a later
  // frame with the same label passes.
  std::map<std::string, rt::OneShotReceiver<void>> gates;
  // A label added here fails on every write of it, not just the first.
  std::set<std::string> failing;
};

class ScriptedHalf final : public WriteHalf {
 public:
  explicit ScriptedHalf(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~ScriptedHalf() override { (void)script_->events.send("closed"); }

  asio::awaitable<std::expected<void, transport::TransportError>> write(
      const Frame& frame) override {
    return write_labelled(label_of(frame));
  }

 private:
  // The frame is taken at the call (the contract of write): only its label goes on.
  asio::awaitable<std::expected<void, transport::TransportError>> write_labelled(
      std::string label) {
    (void)script_->events.send("start:" + label);
    // The gate and the failure flag are taken under the lock, and the lock is released before the
    // co_await, so the test thread can still add gates while a write waits.
    std::optional<rt::OneShotReceiver<void>> gate;
    bool fail = false;
    {
      std::lock_guard lock(script_->m);
      if (auto it = script_->gates.find(label); it != script_->gates.end()) {
        gate.emplace(std::move(it->second));
        script_->gates.erase(it);
      }
      fail = script_->failing.contains(label);
    }
    if (gate) co_await gate->recv();
    // The failure is reported after the gate opens, so a gated failing write fails only when the
    // test lets it go.
    if (fail) {
      (void)script_->events.send("fail:" + label);
      // broken_pipe is an IoError that is not a cancellation, which is the kind of error that ends
      // the writer.
      co_return std::unexpected(transport::TransportError(
          transport::IoError(std::make_error_code(std::errc::broken_pipe))));
    }
    (void)script_->events.send("wrote:" + label);
    co_return std::expected<void, transport::TransportError>();
  }

  std::shared_ptr<Script> script_;
};

/// One scripted writer: its outbound sender, mailbox, handle and the event stream.
struct Rig {
  // Shared with the half, which the writer owns, so the test can add gates and failures after the
  // writer is running.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  rt::Receiver<std::string> events;
  // Assigning a default sender here drops the last sender, which ends the channel and lets the
  // writer finish after what is queued.
  OutboundSender tx;
  SpawnedWriter spawned;

  /// Holds the write of `label` until the returned sender fires.
  rt::OneShotSender<void> gate(const std::string& label) {
    auto signal = rt::oneshot<void>();
    std::lock_guard lock(script->m);
    script->gates.emplace(label, std::move(signal.receiver));
    return std::move(signal.sender);
  }
  void fail(const std::string& label) {
    std::lock_guard lock(script->m);
    script->failing.insert(label);
  }
  void queue(std::string_view label) { EXPECT_TRUE(tx.send(labelled(label))) << label; }

  /// The next event; "<timeout>" after 5 s.
  asio::awaitable<std::string> next() {
    // A wait that times out and an event stream that has ended both read as "<timeout>", so a test
    // fails instead of hanging.
    auto got = co_await rt::with_timeout(5s, events.recv());
    if (!got || !*got) co_return std::string("<timeout>");
    co_return std::move(**got);
  }
  /// Every event up to and including "closed" (the write half was released).
  asio::awaitable<Events> until_closed() {
    Events out;
    for (;;) {
      out.push_back(co_await next());
      // Stopping at "<timeout>" too keeps the loop from spinning on an ended or silent stream.
      if (out.back() == "closed" || out.back() == "<timeout>") co_return out;
    }
  }
};

asio::awaitable<Rig> make_rig() {
  Rig rig;
  auto events = rt::unbounded_channel<std::string>();
  rig.script->events = std::move(events.sender);
  rig.events = std::move(events.receiver);
  // This channel is made without a byte limit, so no test frame is refused for weight.
  auto outbound = rt::unbounded_channel<Frame>();
  rig.tx = std::move(outbound.sender);
  auto ex = co_await asio::this_coro::executor;
  // The writer runs on the test's own executor and owns the scripted half from here on.
  rig.spawned = spawn_frame_writer(ex, std::make_unique<ScriptedHalf>(rig.script),
                                   std::move(outbound.receiver));
  co_return rig;
}

class FrameWriterTest : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    runtime_.block_on(body());
  }
  rt::Runtime runtime_{rt::RuntimeOptions{2, 1}};
};

TEST_F(FrameWriterTest, VideoPutDuringAChannelWriteGoesRightAfterItAndOnlyTheNewestIsSent) {
  run([]() -> asio::awaitable<void> {
    Rig rig = co_await make_rig();
    // C1 is held at its gate, so both mailbox puts below land while a channel write is in flight.
    auto open = rig.gate("C1");
    rig.queue("C1");
    rig.queue("C2");
    {
      auto got = co_await rig.next();
      EXPECT_EQ(got, "start:C1");
    }
    // put_mailbox_frame tells whether it replaced a waiting frame: false for V1 into an empty
    // mailbox, true for V2 displacing V1.
    EXPECT_FALSE(put_mailbox_frame(rig.spawned.mailbox, labelled("V1")));
    EXPECT_TRUE(put_mailbox_frame(rig.spawned.mailbox, labelled("V2")));  // V1 replaced
    open.send();
    rig.tx = OutboundSender();  // every sender gone: the writer ends after the queue
    {
      auto got = co_await rig.until_closed();
      EXPECT_EQ(got,
                (Events{"wrote:C1", "start:V2", "wrote:V2", "start:C2", "wrote:C2", "closed"}));
    }
  });
}

TEST_F(FrameWriterTest, FramesOverTheLimitAreDroppedWithOneErrorAndTheLinkGoesOn) {
  log::testing::Capture log("ov_link");
  run([]() -> asio::awaitable<void> {
    Rig rig = co_await make_rig();
    // One byte over kMaxPayload; two such frames are sent, yet the log must name the refusal once.
    const Frame oversize{FrameType::Bridge, Bytes(protocol::kMaxPayload + 1, 'x')};
    rig.queue("C1");
    EXPECT_TRUE(rig.tx.send(oversize));
    EXPECT_TRUE(rig.tx.send(oversize));
    rig.queue("C2");
    rig.tx = OutboundSender();
    auto got = co_await rig.until_closed();
    // No reader would take them: they never reach the connection.
    EXPECT_EQ(got, (Events{"start:C1", "wrote:C1", "start:C2", "wrote:C2", "closed"}));
  });
  std::size_t refused = 0;
  for (const std::string& line : log.texts()) {
    // 4194305 is kMaxPayload + 1, as the frame above sets it, and 4194304 is the limit itself.
    if (line.contains("链路写端拒绝发送 Bridge 帧：载荷 4194305 字节超过上限 4194304")) ++refused;
  }
  EXPECT_EQ(refused, 1u);
}

TEST_F(FrameWriterTest, VideoWaitingWhenTheChannelEndsIsStillWritten) {
  run([]() -> asio::awaitable<void> {
    Rig rig = co_await make_rig();
    auto open = rig.gate("C1");
    rig.queue("C1");
    {
      auto got = co_await rig.next();
      EXPECT_EQ(got, "start:C1");
    }
    // Every sender is dropped before V1 is put, yet the expected events still show V1 written
    // before the half is released.
    rig.tx = OutboundSender();
    put_mailbox_frame(rig.spawned.mailbox, labelled("V1"));
    open.send();
    {
      auto got = co_await rig.until_closed();
      EXPECT_EQ(got, (Events{"wrote:C1", "start:V1", "wrote:V1", "closed"}));
    }
  });
}

TEST_F(FrameWriterTest, ChannelWriteErrorTriesTheWaitingVideoOnceThenEnds) {
  run([]() -> asio::awaitable<void> {
    Rig rig = co_await make_rig();
    // Both C1 and V1 fail: the expected events show V1 tried once after C1's failure, C2 never
    // started, then the release.
    rig.fail("C1");
    rig.fail("V1");
    auto open = rig.gate("C1");
    rig.queue("C1");
    rig.queue("C2");
    {
      auto got = co_await rig.next();
      EXPECT_EQ(got, "start:C1");
    }
    put_mailbox_frame(rig.spawned.mailbox, labelled("V1"));
    open.send();
    {
      auto got = co_await rig.until_closed();
      EXPECT_EQ(got, (Events{"fail:C1", "start:V1", "fail:V1", "closed"}));
    }
    // The writer is gone: queuing fails, which is how its owners learn of it.
    EXPECT_FALSE(rig.tx.send(labelled("C3")));
  });
}

TEST_F(FrameWriterTest, VideoWriteErrorEndsAtOnceAndDropsQueuedFrames) {
  run([]() -> asio::awaitable<void> {
    Rig rig = co_await make_rig();
    // Only V1 fails, so C1 is written, but C2, still queued, is never started once V1's write has
    // failed.
    rig.fail("V1");
    auto open = rig.gate("C1");
    rig.queue("C1");
    rig.queue("C2");
    {
      auto got = co_await rig.next();
      EXPECT_EQ(got, "start:C1");
    }
    put_mailbox_frame(rig.spawned.mailbox, labelled("V1"));
    open.send();
    {
      auto got = co_await rig.until_closed();
      EXPECT_EQ(got, (Events{"wrote:C1", "start:V1", "fail:V1", "closed"}));
    }
    EXPECT_FALSE(rig.tx.send(labelled("C3")));
  });
}

TEST_F(FrameWriterTest, IdleWriterWritesAVideoFrameAloneAndWaitsAgain) {
  run([]() -> asio::awaitable<void> {
    Rig rig = co_await make_rig();
    // With no channel write in flight the writer takes the mailbox frame straight away.
    put_mailbox_frame(rig.spawned.mailbox, labelled("V1"));
    {
      auto got = co_await rig.next();
      EXPECT_EQ(got, "start:V1");
    }
    {
      auto got = co_await rig.next();
      EXPECT_EQ(got, "wrote:V1");
    }
    rig.queue("C1");
    {
      auto got = co_await rig.next();
      EXPECT_EQ(got, "start:C1");
    }
    {
      auto got = co_await rig.next();
      EXPECT_EQ(got, "wrote:C1");
    }
    // The mailbox is empty again once its frame has been written.
    EXPECT_FALSE(mailbox_has_frame(rig.spawned.mailbox));
    rig.tx = OutboundSender();
    {
      auto got = co_await rig.until_closed();
      EXPECT_EQ(got, (Events{"closed"}));
    }
  });
}

TEST_F(FrameWriterTest, AbortWritesNothingMoreAndReleasesTheWriteHalf) {
  run([]() -> asio::awaitable<void> {
    Rig rig = co_await make_rig();
    auto open = rig.gate("C1");
    rig.queue("C1");
    rig.queue("C2");
    {
      auto got = co_await rig.next();
      EXPECT_EQ(got, "start:C1");
    }
    put_mailbox_frame(rig.spawned.mailbox, labelled("V1"));
    // Aborting while C1 is held at its gate: the expected events have no "wrote" at all, only the
    // release of the half.
    rig.spawned.writer.abort();
    {
      auto got = co_await rig.until_closed();
      EXPECT_EQ(got, (Events{"closed"}));
    }
    EXPECT_FALSE(rig.tx.send(labelled("C3")));
  });
}

TEST_F(FrameWriterTest, CloseAndDrainWritesWhatIsQueuedThenRefusesNewFrames) {
  run([]() -> asio::awaitable<void> {
    Rig rig = co_await make_rig();
    auto open = rig.gate("C1");
    rig.queue("C1");
    rig.queue("C2");
    rig.queue("C3");
    {
      auto got = co_await rig.next();
      EXPECT_EQ(got, "start:C1");
    }
    put_mailbox_frame(rig.spawned.mailbox, labelled("V1"));
    open.send();
    // close_and_drain writes C1, V1, C2 and C3 before returning; is_finished then holds although
    // rig.tx still keeps a sender.
    co_await rig.spawned.writer.close_and_drain(5s);
    EXPECT_TRUE(rig.spawned.writer.is_finished());
    EXPECT_FALSE(rig.tx.send(labelled("C4")));  // the sender is still held, yet refused
    {
      auto got = co_await rig.until_closed();
      EXPECT_EQ(got, (Events{"wrote:C1", "start:V1", "wrote:V1", "start:C2", "wrote:C2", "start:C3",
                             "wrote:C3", "closed"}));
    }
  });
}

TEST_F(FrameWriterTest, CloseAndDrainGivesUpAfterItsLimit) {
  run([]() -> asio::awaitable<void> {
    Rig rig = co_await make_rig();
    auto never = rig.gate("C1");  // a peer that never takes the frame
    rig.queue("C1");
    {
      auto got = co_await rig.next();
      EXPECT_EQ(got, "start:C1");
    }
    const auto start = std::chrono::steady_clock::now();
    // C1's gate never opens, so the drain can only end by its 200 ms limit; the 2 s bound allows
    // for a loaded machine.
    co_await rig.spawned.writer.close_and_drain(200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    {
      auto got = co_await rig.until_closed();
      EXPECT_EQ(got, (Events{"closed"}));
    }
  });
}

// ---- over a real loopback connection --------------------------------------------------

using testing::connect_loopback;
using testing::numbered;

TEST_F(FrameWriterTest, TcpFramesArriveWholeAndInOrderThenTheSendingSideShutsDown) {
  run([]() -> asio::awaitable<void> {
    auto conn = co_await connect_loopback();
    auto outbound = rt::unbounded_channel<Frame>();
    auto ex = co_await asio::this_coro::executor;
    auto spawned =
        spawn_frame_writer(ex, std::move(conn.halves.write), std::move(outbound.receiver));
    std::vector<Frame> sent;
    for (std::uint32_t i = 0; i < 200; ++i) {
      // Sizes run from 4 to 70003 bytes: i = 9 gives 4 + 71271 % 70000 = 1275. Every tenth frame
      // also puts a video frame into the mailbox.
      sent.push_back(numbered(i, 4 + (i * 7919) % 70000));
      EXPECT_TRUE(outbound.sender.send(sent.back()));
      if (i % 10 == 0) put_mailbox_frame(spawned.mailbox, labelled("video"));
    }
    outbound.sender = OutboundSender();
    std::size_t next = 0;
    for (;;) {
      auto frame = co_await transport::read_frame(&conn.peer);
      if (!frame) {
        // The end of the stream comes only after everything queued.
        EXPECT_EQ(frame.error().io() ? frame.error().io()->kind() : transport::IoError::Kind::Other,
                  transport::IoError::Kind::UnexpectedEof);
        break;
      }
      if (frame->frame_type == FrameType::Bridge) continue;  // video, wherever it fitted in
      EXPECT_LT(next, sent.size());
      if (next < sent.size()) {
        EXPECT_EQ(*frame, sent[next]) << "frame " << next;
      }
      ++next;
    }
    // Every channel frame arrived, in order, with video frames skipped wherever they fell.
    EXPECT_EQ(next, sent.size());
    // The host's own socket is still open for reading.
    const Frame reply = numbered(7, 16);
    // Dropping the write half shut down only the sending direction: the peer's reply still reaches
    // the link's read half.
    EXPECT_TRUE(co_await transport::write_frame(&conn.peer, reply));
    auto read = co_await conn.halves.read->read();
    EXPECT_TRUE(read && *read == reply);
  });
}

TEST_F(FrameWriterTest, TcpDrainAgainstAPeerThatDoesNotReadEndsWithinItsLimit) {
  run([]() -> asio::awaitable<void> {
    auto conn = co_await connect_loopback();
    auto outbound = rt::unbounded_channel<Frame>();
    auto ex = co_await asio::this_coro::executor;
    auto spawned =
        spawn_frame_writer(ex, std::move(conn.halves.write), std::move(outbound.receiver));
    // Far more than the socket buffers hold: the writer blocks in the middle.
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(outbound.sender.send(numbered(i, 4 << 20)));
    const auto start = std::chrono::steady_clock::now();
    co_await spawned.writer.close_and_drain(1s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(spawned.writer.is_finished());
    EXPECT_LT(took, 3s) << "the 1 s limit and a loaded machine's delay, not a blocked write";
    // After the drain the channel refuses frames even though the sender is still held.
    EXPECT_FALSE(outbound.sender.send(numbered(99, 4)));
  });
}

}  // namespace
}  // namespace ov::link
