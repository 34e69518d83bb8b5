/*
 * Tests the controller's stream receive in three layers: the KeyframeGate burst rule fed wait
 * lengths directly, handle_stream_message driven one message at a time through a real H.264
 * decoder with the log captured, and the timed receive_stream run as a task against a scripted
 * host. In the middle layer the fixture's decoder, stats, gate and the list of seen events persist
 * across calls within a test, so each test depends on the order in which it hands messages in.
 * Each event is recorded together with the number of log lines already written, which lets the
 * tests check that a message's log line always comes before its event. The timed tests check what
 * the host reads back (StreamStart first, StreamStop last or not at all), the returned statistics,
 * and that no host behaviour keeps the receive running past its deadline.
 */
#include "controller/stream/stream_receive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "base/compiler.h"
#include "base/peer_text.h"
#include "controller/tests/connected.h"
#include "controller/tests/scripted_host.h"
#include "controller/tests/stream_clip.h"
#include "crypto/random.h"
#include "link/message_kind_name.h"
#include "link/write_half.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "tests/support/eventually.h"

namespace ov::controller {
namespace {

using namespace std::chrono_literals;
using session::SessionMessage;
using Level = spdlog::level::level_enum;

// One nanosecond below 3 ms. The table shows that a run of fast waits closes the gate on its sixth
// wait.
constexpr auto kFast = 2999999ns;  // just under the burst threshold
// The rule is strictly "less than 3 ms", so a wait of exactly 3 ms is slow and resets the run to
// zero.
constexpr auto kSlow = 3ms;        // exactly the threshold: not a fast wait

// ---- the burst rule ----------------------------------------------------------------

TEST(KeyframeGate, RunsOfFastWaits) {
  // Each row copies `start`, feeds `waits` in order and compares both fields with `expected`; the
  // gates are written as {burst_count, skip_until_keyframe}.
  struct Row {
    const char* name;
    KeyframeGate start;
    std::vector<std::chrono::nanoseconds> waits;
    KeyframeGate expected;
  };
  // Worked row "a run broken at five": five fast waits give a count of 5, the slow wait resets it
  // to 0, and the last fast wait makes it 1, so the gate stays open. Negative waits from a
  // backwards clock count as fast, and the count stops at the uint32 maximum instead of wrapping.
  const std::vector<Row> rows = {
      {"five fast keep it open", {}, {kFast, kFast, kFast, kFast, kFast}, {5, false}},
      {"the sixth fast closes it", {}, {kFast, kFast, kFast, kFast, kFast, kFast}, {6, true}},
      {"zero and a backwards clock are fast", {}, {0ns, -5ms, 0ns, 0ns, 0ns, -1ns}, {6, true}},
      {"exactly 3 ms ends the run", {}, {kFast, kFast, kFast, kFast, kFast, kSlow}, {0, false}},
      {"a slow wait keeps a closed gate closed", {6, true}, {kSlow}, {0, true}},
      {"a slow wait does not open", {0, true}, {kSlow, 1s}, {0, true}},
      {"a fast wait after the run closes it again", {7, false}, {kFast}, {8, true}},
      {"a run broken at five starts over",
       {},
       {kFast, kFast, kFast, kFast, kFast, kSlow, kFast},
       {1, false}},
      {"the count saturates",
       {std::numeric_limits<std::uint32_t>::max(), false},
       {kFast, kFast},
       {std::numeric_limits<std::uint32_t>::max(), true}},
  };
  for (const auto& row : rows) {
    // Each row starts from its own copy, so the rows share no state.
    KeyframeGate gate = row.start;
    for (const auto wait : row.waits) gate.record_wait(wait);
    EXPECT_EQ(gate.burst_count, row.expected.burst_count) << row.name;
    EXPECT_EQ(gate.skip_until_keyframe, row.expected.skip_until_keyframe) << row.name;
  }
}

// ---- handling one message ------------------------------------------------------------

/// What a consumer saw: the kind of each event, with the number of log lines captured at
/// the time of the event (the log line must come first).
struct Seen {
  // Looked up from the event's variant index by the consumer in `handle`.
  std::string kind;
  // The log size when the consumer ran; comparing it with the row's line count proves the line was
  // written before the event.
  std::size_t lines_before = 0;
  StreamEvent event;
};

// Runs handle_stream_message with a real decoder and keeps the stats, gate and seen events across
// calls within one test, so later calls see the effects of earlier ones.
class HandleStreamMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = codec::H264Decoder::create();
    ASSERT_TRUE(made) << made.error().display();
    decoder_.emplace(std::move(*made));
    // Cleared after the decoder is made, so only lines from the handled messages are counted.
    log_.clear();
  }

  // Returns what handle_stream_message returns; in the tables this is true only for Bye and
  // SessionRevoked, the messages that end the stream.
  bool handle(SessionMessage message) {
    const StreamEventConsumer consume = [this](StreamEvent event) {
      // Indexed by `event.value.index()`, so this order has to follow the order of StreamEvent's
      // alternatives; a mismatch would put wrong names into `kinds()`.
      static constexpr const char* kNames[] = {"Frame", "Stats", "Ended", "Revoked", "File"};
      // The frame's RGBA must be width × height × 4 bytes, for example 64 × 48 × 4 = 12288 for the
      // clip.
      if (auto* frame = std::get_if<StreamEvent::Frame>(&event.value)) {
        // The picture is only lent: check it here, while it lives.
        EXPECT_EQ(frame->rgba.size(), std::size_t{frame->width} * frame->height * 4);
      }
      seen_.push_back(Seen{kNames[event.value.index()], log_.records().size(), std::move(event)});
    };
    return handle_stream_message(std::move(message), *decoder_, stats_, gate_, consume);
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& s : seen_) out.push_back(s.kind);
    return out;
  }

  log::testing::Capture log_{"ov_controller"};
  // Optional because the decoder comes from a fallible create in SetUp and is placed here only on
  // success.
  std::optional<codec::H264Decoder> decoder_;
  StreamStats stats_;
  KeyframeGate gate_;
  std::vector<Seen> seen_;
};

// Copies the packet's bytes out of a const packet, so one clip packet can be handed in more than
// once, as the gate test does with clip[0].
SessionMessage video(const codec::EncodedPacket& packet) {
  return SessionMessage(SessionMessage::Video{packet.key, packet.timestamp_ms, packet.data});
}

// Shows that each non-video kind is handled: Text only logs, Stats only emits an event, Bye and
// SessionRevoked log and then emit and end the stream, File emits, and the other four kinds are
// warned about and ignored.
TEST_F(HandleStreamMessageTest, EveryKindOtherThanVideo) {
  const Bytes32 token = crypto::random_32();
  struct Row {
    SessionMessage message;
    std::vector<std::string> events;
    std::vector<std::pair<Level, std::string>> lines;
    bool ended;
  };
  const std::vector<Row> rows = {
      {SessionMessage::Text{"你好"}, {}, {{Level::info, "会话文本: 你好"}}, false},
      {SessionMessage::Stats{305, 4980, 7, 12}, {"Stats"}, {}, false},
      {SessionMessage::Bye{"主机关闭"}, {"Ended"}, {{Level::info, "被控端结束流：主机关闭"}}, true},
      {SessionMessage::SessionRevoked{"访问码已更换"},
       {"Revoked"},
       {{Level::warn, "会话被撤销：访问码已更换"}},
       true},
      {SessionMessage::File{session::FileMessage::Ack{7, 1024}}, {"File"}, {}, false},
      {SessionMessage::StreamStart{30, 1},
       {},
       {{Level::warn, "收流期间收到 StreamStart，忽略"}},
       false},
      {SessionMessage::StreamStop{}, {}, {{Level::warn, "收流期间收到 StreamStop，忽略"}}, false},
      {SessionMessage::Input{session::InputEvent::Key{0x41, true}},
       {},
       {{Level::warn, "收流期间收到 Input，忽略"}},
       false},
      {SessionMessage::SessionGrant{crypto::Secret32(token)},
       {},
       {{Level::warn, "收流期间收到 SessionGrant，忽略"}},
       false},
  };
  for (const auto& row : rows) {
    // The fixture keeps state between rows, so the events and the log are reset for each row; the
    // stats and the gate are not reset.
    seen_.clear();
    log_.clear();
    const std::string name(link::message_kind_name(row.message));
    EXPECT_EQ(handle(row.message), row.ended) << name;
    EXPECT_EQ(kinds(), row.events) << name;
    std::vector<std::pair<Level, std::string>> lines;
    for (const auto& r : log_.records()) lines.emplace_back(r.level, r.text);
    EXPECT_EQ(lines, row.lines) << name;
    // Every event of a row saw all of that row's lines already written.
    for (const auto& s : seen_)
      EXPECT_EQ(s.lines_before, row.lines.size()) << name << ": the line comes first";
  }
  // Only the Stats message touched the counters.
  EXPECT_EQ(stats_.host_stats, (std::vector<HostStatsReport>{{305, 4980, 7, 12}}));
  // No row was video, so nothing was counted and the gate never closed.
  EXPECT_EQ(stats_.packets, 0u);
  EXPECT_FALSE(gate_.skip_until_keyframe);
}

// Checks that the payload of each event matches the message it came from, field for field.
TEST_F(HandleStreamMessageTest, EventsCarryWhatTheMessageSaid) {
  const session::FileMessage file = session::FileMessage::Offer{3, 99, "报告.txt"};
  handle(SessionMessage::Stats{1, 2, 3, 4});
  handle(SessionMessage::Bye{"结束"});
  handle(SessionMessage::SessionRevoked{"撤销"});
  handle(SessionMessage::File{file});
  ASSERT_EQ(kinds(), (std::vector<std::string>{"Stats", "Ended", "Revoked", "File"}));
  EXPECT_EQ(std::get<StreamEvent::Stats>(seen_[0].event.value).report,
            (HostStatsReport{1, 2, 3, 4}));
  EXPECT_EQ(std::get<StreamEvent::Ended>(seen_[1].event.value).reason, "结束");
  EXPECT_EQ(std::get<StreamEvent::Revoked>(seen_[2].event.value).reason, "撤销");
  EXPECT_EQ(std::get<StreamEvent::File>(seen_[3].event.value).message, file);
}

TEST_F(HandleStreamMessageTest, PeerTextIsEscapedInTheLogAndKeptInTheEvents) {
  // Clear screen, set the title, switch screens, forge a line, reverse what follows.
  const std::string hostile = "\x1b[2J\x1b]0;pwned\x07\x1b[?1049h\r\n[ERROR] 伪造\u202e";
  // The text as the log shows it: control characters written as visible escapes.
  const std::string shown = "\\x1b[2J\\x1b]0;pwned\\x07\\x1b[?1049h\\r\\n[ERROR] 伪造\\u202e";
  handle(SessionMessage::Text{hostile});
  handle(SessionMessage::Bye{hostile});
  handle(SessionMessage::SessionRevoked{hostile});
  // 100000 newlines: the log line must match printable_peer_text's output and stay under 300
  // characters.
  handle(SessionMessage::Text{std::string(100000, '\n')});
  std::vector<std::string> lines;
  for (const auto& r : log_.records()) lines.push_back(r.text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "会话文本: " + shown);
  EXPECT_EQ(lines[1], "被控端结束流：" + shown);
  EXPECT_EQ(lines[2], "会话被撤销：" + shown);
  EXPECT_EQ(lines[3], "会话文本: " + ov::printable_peer_text(std::string(100000, '\n')));
  EXPECT_LT(lines[3].size(), 300u);
  // The consumer gets the text as the host sent it.
  ASSERT_EQ(kinds(), (std::vector<std::string>{"Ended", "Revoked"}));
  EXPECT_EQ(std::get<StreamEvent::Ended>(seen_[0].event.value).reason, hostile);
  EXPECT_EQ(std::get<StreamEvent::Revoked>(seen_[1].event.value).reason, hostile);
}

// A four-packet clip from a fresh encoder: the key frame and each later packet decode to one Frame
// of clip size, and nothing is logged.
TEST_F(HandleStreamMessageTest, VideoIsCountedAndDecoded) {
  const auto clip = testing::encode_clip(4);
  ASSERT_FALSE(clip.empty());
  std::uint64_t bytes = 0;
  for (const auto& packet : clip) {
    bytes += packet.data.size();
    EXPECT_FALSE(handle(video(packet)));
  }
  EXPECT_EQ(stats_.packets, clip.size());
  EXPECT_EQ(stats_.keyframes, 1u);
  EXPECT_TRUE(stats_.has_keyframe);
  EXPECT_EQ(stats_.video_bytes, bytes);
  EXPECT_EQ(stats_.decoded_frames, clip.size());
  ASSERT_EQ(seen_.size(), clip.size());
  for (const auto& s : seen_) {
    const auto& frame = std::get<StreamEvent::Frame>(s.event.value);
    EXPECT_EQ(frame.width, testing::kClipWidth);
    EXPECT_EQ(frame.height, testing::kClipHeight);
  }
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(HandleStreamMessageTest, AClosedGateDropsNonKeyVideoUntilAKeyFrameOpensIt) {
  const auto clip = testing::encode_clip(4);
  ASSERT_FALSE(clip.empty());
  // Decoded while the gate is open, so decoded_frames is 1 before the gate closes.
  handle(video(clip[0]));
  // Seven fast waits: the sixth closes the gate and the seventh arrives while it is already
  // closed, which is why only one closing line is expected.
  for (int i = 0; i < 7; ++i) gate_.record_wait(0ns);
  ASSERT_TRUE(gate_.skip_until_keyframe);
  // Closing says so once, at debug, so that a frozen picture is never silent.
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_EQ(log_.records()[0].level, Level::debug);
  EXPECT_EQ(log_.records()[0].text,
            "关键帧门关闭：连续 6 条消息等待不足 3 ms，丢弃非关键帧直到下一个关键帧");
  log_.clear();

  // Closed: counted, not decoded, not logged. Other kinds go on as usual.
  handle(video(clip[1]));
  handle(SessionMessage::Stats{300, 1000, 1, 2});
  EXPECT_EQ(stats_.packets, 2u);
  EXPECT_EQ(stats_.video_bytes, clip[0].data.size() + clip[1].data.size());
  EXPECT_EQ(stats_.decoded_frames, 1u);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"Frame", "Stats"}));
  EXPECT_TRUE(log_.records().empty());

  // A key frame opens the gate, says how many pictures were skipped, and is decoded.
  handle(video(clip[2]));
  handle(video(clip[0]));
  EXPECT_EQ(gate_.burst_count, 0u);
  EXPECT_FALSE(gate_.skip_until_keyframe);
  EXPECT_EQ(stats_.keyframes, 2u);
  EXPECT_EQ(stats_.decoded_frames, 2u);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"Frame", "Stats", "Frame"}));
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_EQ(log_.records()[0].level, Level::debug);
  EXPECT_EQ(log_.records()[0].text, "关键帧门重新打开：关闭期间跳过 2 个画面");
  // An open gate meeting a key frame says nothing.
  handle(video(clip[0]));
  EXPECT_EQ(log_.records().size(), 1u);
}

// A decode failure closes the gate without touching burst_count, logs one warning, emits no event,
// and leaves has_keyframe false because the packet was not key.
TEST_F(HandleStreamMessageTest, AFailedDecodeClosesTheGateAndKeepsTheBurstCount) {
  gate_.burst_count = 2;
  // A non-IDR slice with no parameter sets before it: the decoder cannot take it.
  const Bytes broken = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x10, 0x55, 0xaa, 0x80};
  handle(SessionMessage::Video{false, 0, broken});
  EXPECT_TRUE(gate_.skip_until_keyframe);
  EXPECT_EQ(gate_.burst_count, 2u);
  EXPECT_EQ(stats_.packets, 1u);
  EXPECT_EQ(stats_.decoded_frames, 0u);
  EXPECT_FALSE(stats_.has_keyframe);
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_EQ(log_.records()[0].level, Level::warn);
  EXPECT_TRUE(
      log_.records()[0].text.starts_with("视频解码失败（跳过本包）：解码器错误: 解码失败: "))
      << log_.records()[0].text;
  EXPECT_TRUE(seen_.empty());

  // The next non-key packet is dropped without a line; the key frame decodes.
  const auto clip = testing::encode_clip(2);
  ASSERT_FALSE(clip.empty());
  handle(video(clip[1]));
  EXPECT_EQ(log_.records().size(), 1u);
  handle(video(clip[0]));
  EXPECT_EQ(stats_.decoded_frames, 1u);
  EXPECT_FALSE(gate_.skip_until_keyframe);
}

// ---- the timed receive against a scripted host ---------------------------------------

class ReceiveStreamTest : public ::testing::Test {
 protected:
  // Each test gets a new scripted host connection; c_ holds the host peer, the host's session key
  // and the controller's link.
  void SetUp() override {
    auto made = scripted::connect_scripted(rt_);
    ASSERT_TRUE(made);
    c_.emplace(std::move(*made));
    log_.clear();
  }

  scripted::HostPeer& host() { return *c_->host; }
  SessionLink& link() { return c_->link; }
  // Blocks the test thread until the host's send completes; false on failure.
  bool host_sends(SessionMessage message) {
    return rt_.block_on(host().send(c_->host_key, std::move(message)));
  }
  // Blocks until the host reads one message from the controller; nullopt when nothing more comes.
  std::optional<SessionMessage> host_receives() {
    return rt_.block_on(host().receive(c_->host_key));
  }
  rt::Task<Result<StreamStats>> start(std::chrono::steady_clock::duration duration,
                                      std::uint8_t fps) {
    // The task holds a pointer to the link in c_, so c_ has to outlive the task.
    return rt_.spawn(receive_stream(&link(), duration, fps));
  }
  [[nodiscard]] Result<StreamStats> finish(rt::Task<Result<StreamStats>>& task) {
    auto joined = rt_.block_on(task.join());
    EXPECT_TRUE(joined);
    // A failed join fails the test and is turned into an error result, so callers can still use
    // ASSERT on the value.
    return joined ? std::move(*joined) : Result<StreamStats>(std::unexpected(Error("task lost")));
  }
  /// finish, failing (after aborting the task) when it runs beyond `limit`.
  [[nodiscard]] Result<StreamStats> finish_within(rt::Task<Result<StreamStats>>& task,
                                                  std::chrono::steady_clock::duration limit) {
    // Polls until the task finishes or `limit` passes; on timeout the task is aborted, and the
    // test waits for the abort to take effect before reporting the error.
    if (!testsupport::eventually([&] { return task.is_finished(); }, limit)) {
      task.abort();
      EXPECT_TRUE(testsupport::eventually([&] { return task.is_finished(); }));
      return std::unexpected(Error("the receive was still running"));
    }
    return finish(task);
  }

  log::testing::Capture log_{"ov_controller"};
  rt::Runtime rt_{{.worker_threads = 2}};
  // Declared after rt_, so it is destroyed before the runtime.
  std::optional<scripted::Connected> c_;
};

// A zero duration sends StreamStart (carrying fps 0) and then StreamStop right away; the Text the
// host queued is never read, so it is never logged.
TEST_F(ReceiveStreamTest, ZeroDurationStartsAndStopsWithoutReading) {
  // Something is waiting in the connection, but nothing is read.
  ASSERT_TRUE(host_sends(SessionMessage::Text{"unread"}));
  auto task = start(0s, 0);
  EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStart{0, 1}));
  EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStop{}));
  auto stats = finish(task);
  ASSERT_TRUE(stats) << stats.error().chain();
  EXPECT_EQ(stats->packets, 0u);
  EXPECT_EQ(stats->keyframes, 0u);
  EXPECT_EQ(stats->decoded_frames, 0u);
  EXPECT_EQ(stats->video_bytes, 0u);
  EXPECT_FALSE(stats->has_keyframe);
  EXPECT_TRUE(stats->host_stats.empty());
  EXPECT_LT(stats->elapsed, 1s);
  EXPECT_FALSE(log_.contains("会话文本"));
}

// After a Bye the host still reads StreamStop, and the statistics count the three clip packets and
// the one Stats report.
TEST_F(ReceiveStreamTest, ByeEndsEarlyWithStatisticsAndStreamStopIsStillSent) {
  const auto clip = testing::encode_clip(3);
  ASSERT_FALSE(clip.empty());
  const Bytes32 token = crypto::random_32();
  auto task = start(60s, 120);
  EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStart{120, 1}));
  ASSERT_TRUE(host_sends(SessionMessage::Stats{300, 2000, 4, 6}));
  for (const auto& packet : clip) ASSERT_TRUE(host_sends(video(packet)));
  ASSERT_TRUE(host_sends(SessionMessage::SessionGrant{crypto::Secret32(token)}));
  ASSERT_TRUE(host_sends(SessionMessage::Text{"中途"}));
  ASSERT_TRUE(host_sends(SessionMessage::Bye{"bye"}));
  EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStop{}));
  auto stats = finish(task);
  ASSERT_TRUE(stats) << stats.error().chain();
  EXPECT_EQ(stats->packets, clip.size());
  EXPECT_EQ(stats->keyframes, 1u);
  EXPECT_TRUE(stats->has_keyframe);
  EXPECT_EQ(stats->host_stats, (std::vector<HostStatsReport>{{300, 2000, 4, 6}}));
  EXPECT_LT(stats->elapsed, 60s);
  EXPECT_GT(stats->elapsed, 0ns);
  EXPECT_EQ(stats->host_end_reason, "bye");
  // The grant went to the link's slot and never reached the stream handling.
  ASSERT_TRUE(link().granted_token());
  EXPECT_EQ(crypto::Secret32(token), *link().granted_token());
  EXPECT_FALSE(log_.contains("收流期间收到 SessionGrant"));
  EXPECT_TRUE(log_.contains("会话文本: 中途"));
  EXPECT_TRUE(log_.contains("被控端结束流：bye"));
}

// A revocation ends the stream and StreamStop still goes out, but host_end_reason stays empty; in
// these tests only Bye sets it.
TEST_F(ReceiveStreamTest, RevokedEndsTheStreamLikeBye) {
  auto task = start(60s, 30);
  EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStart{30, 1}));
  ASSERT_TRUE(host_sends(SessionMessage::SessionRevoked{"访问码已更换"}));
  EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStop{}));
  auto stats = finish(task);
  ASSERT_TRUE(stats) << stats.error().chain();
  EXPECT_TRUE(log_.contains("会话被撤销：访问码已更换"));
  EXPECT_FALSE(stats->host_end_reason);
}

// g++ 12 falsely reports the string operator+ here as copying more than PTRDIFF_MAX bytes.
OV_GCC12_STRING_CONCAT_FALSE_POSITIVE
TEST_F(ReceiveStreamTest, AHostThatTalksIsHandledUntilTheDeadline) {
  // The host sends a Text every 50 ms for 1.5 s, well past the 800 ms deadline, so the receive has
  // to stop on time even while messages keep arriving.
  auto task = start(800ms, 30);
  EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStart{30, 1}));
  // Messages keep coming past the deadline; those before it are handled, one at a time.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    ASSERT_TRUE(host_sends(SessionMessage::Text{"t" + std::to_string(i)}));
    rt_.block_on(rt::sleep_for(50ms));
  }
  EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStop{}));
  auto stats = finish_within(task, 5s);
  ASSERT_TRUE(stats) << stats.error().chain();
  EXPECT_GE(stats->elapsed, 800ms);
  // At least the deadline, and under 1.8 s, so the stream stops while the host is still talking.
  EXPECT_LT(stats->elapsed, 1800ms);
  EXPECT_TRUE(log_.contains("会话文本: t0"));
}
OV_GCC12_FALSE_POSITIVE_END

/// What a hostile host does after StreamStart, for about 2.5 s (well past the deadline).
/// The host outlives the awaitable.
using HostBehaviour =
    std::function<asio::awaitable<void>(scripted::HostPeer*, session::SessionKey)>;

// Sends nothing further, so the receive must end on its own deadline.
asio::awaitable<void> stay_silent(scripted::HostPeer*, session::SessionKey) { co_return; }

asio::awaitable<void> trickle_a_frame(scripted::HostPeer* host, session::SessionKey key) {
  const Bytes frame = scripted::wire(scripted::sealed(key, SessionMessage::Text{"trickled"}));
  // One byte at a time, never the whole frame.
  for (std::size_t i = 0; i < 12 && i + 1 < frame.size(); ++i) {
    Bytes one(1, frame[i]);
    if (!co_await host->write_raw(std::move(one))) co_return;
    co_await rt::sleep_for(200ms);
  }
}

asio::awaitable<void> send_only_skipped_frames(scripted::HostPeer* host, session::SessionKey key) {
  // Frames the receiver passes over: another session's Bridge frames and other types.
  // (Named values: g++ 12 mishandles temporaries inside a co_await expression.)
  session::SessionKey other = key;
  // Flipping the low bit always gives a different session id, so these frames belong to another
  // session.
  other.session_id ^= 1;
  const Bytes foreign = scripted::wire(scripted::sealed(other, SessionMessage::Text{"not yours"}));
  const Bytes heartbeat = scripted::wire(protocol::Frame{protocol::FrameType::Heartbeat, {}});
  // 25 rounds 100 ms apart, about 2.5 s of frames that are sealed for another session or are
  // Heartbeats.
  for (int i = 0; i < 25; ++i) {
    if (!co_await host->write_raw(foreign) || !co_await host->write_raw(heartbeat)) co_return;
    co_await rt::sleep_for(100ms);
  }
}

TEST_F(ReceiveStreamTest, NoHostBehaviourOutlastsTheDeadline) {
  const struct Row {
    const char* name;
    HostBehaviour behave;
  } rows[] = {
      {"silent after StreamStart", stay_silent},
      {"a byte every 200 ms", trickle_a_frame},
      {"only frames that are skipped", send_only_skipped_frames},
  };
  // Each row needs a fresh connection: the first row uses SetUp's, and each later row reconnects
  // because the previous one reset c_.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!c_) {
      auto made = scripted::connect_scripted(rt_);
      ASSERT_TRUE(made);
      c_.emplace(std::move(*made));
    }
    auto task = start(1s, 30);
    EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStart{30, 1}));
    rt_.block_on(row.behave(&host(), c_->host_key));
    auto stats = finish_within(task, 10s);
    ASSERT_TRUE(stats) << stats.error().chain();
    EXPECT_GE(stats->elapsed, 1s);
    // The receive must end within one second of its 1 s deadline, whatever the host keeps writing.
    EXPECT_LT(stats->elapsed, 2s) << "within the time plus one second";
    EXPECT_EQ(stats->packets, 0u);
    // StreamStop came after whatever the host had sent.
    EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStop{}));
    // None of the rows lets a Text through: the trickled one never completes and the foreign one
    // is skipped.
    EXPECT_FALSE(log_.contains("会话文本"));
    c_.reset();  // a trickled half frame leaves the connection unusable
  }
}

TEST_F(ReceiveStreamTest, AClosedConnectionIsTheReadErrorWithoutStreamStop) {
  auto task = start(60s, 30);
  EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStart{30, 1}));
  // Closing the host's sending direction makes the receive fail with an early end of file instead
  // of returning statistics.
  host().shutdown_send();
  auto stats = finish(task);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(), "IO 错误: early eof");
  // Dropping the controller's write half closes its direction, so the host can reach end of file
  // and confirm nothing was sent after StreamStart.
  link().take_write_half().reset();  // the controller's end of sending
  EXPECT_TRUE(rt_.block_on(host().reads_eof()))
      << "nothing, StreamStop included, came after StreamStart";
}

TEST_F(ReceiveStreamTest, AFrameThatDoesNotOpenIsTheError) {
  auto task = start(60s, 30);
  EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStart{30, 1}));
  session::SessionKey wrong = c_->host_key;
  // Same session, but a random key, so the receiver cannot open the frame and the receive fails
  // with a decryption error.
  wrong.key = crypto::Secret32(crypto::random_32());
  ASSERT_TRUE(rt_.block_on(host().send(wrong, SessionMessage(SessionMessage::Text{"x"}))));
  auto stats = finish(task);
  ASSERT_FALSE(stats);
  EXPECT_TRUE(stats.error().chain().starts_with("解密失败")) << stats.error().chain();
}

}  // namespace
}  // namespace ov::controller
