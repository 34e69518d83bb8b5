/*
 * Tests the viewer's two link tasks over a link divided into a read half and a write half.
 * gui_link_sender_task turns queued commands into messages: queued moves collapse to the latest,
 * other kinds keep their order, a quality change goes out as StreamStart and sets the shared
 * switched flag, and a stop or the loss of either input ends the task with StreamStop and a closed
 * sending direction. gui_link_reader_task forwards each host message into a channel, skips
 * Heartbeats, and ends with its read error. The host side is a scripted peer read and written from
 * the test thread through the runtime.
 */
#include "controller/viewer/viewer_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/connect/divided_link.h"
#include "controller/tests/connected.h"
#include "controller/tests/scripted_host.h"
#include "log/testing.h"
#include "protocol/frame.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"

namespace ov::controller {
namespace {

using namespace std::chrono_literals;
using scripted::connect_scripted;
using scripted::Connected;
using session::FileMessage;
using session::InputEvent;
using session::SessionMessage;

SenderCommand move(std::uint16_t x, std::uint16_t y) {
  return {SenderCommand::Input{InputEvent::Move{x, y}}};
}
SenderCommand click(bool down) { return {SenderCommand::Input{InputEvent::Button{1, down}}}; }
SenderCommand quality(std::uint8_t level) { return {SenderCommand::Quality{level}}; }

// run_sender consumes c_->link, so each test can divide the link only once per connection.
class ViewerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = connect_scripted(rt_);
    ASSERT_TRUE(made);
    c_.emplace(std::move(*made));
    log_.clear();
  }

  /// Queues `queued` before the sender task starts (as commands pile up behind a slow
  /// write), starts it, then fires the stop; the messages the host read up to the end of
  /// the controller's sending direction.
  std::vector<SessionMessage> run_sender(std::vector<SenderCommand> queued, std::size_t writes,
                                         std::shared_ptr<std::atomic<bool>> switched = nullptr) {
    // Without a flag from the caller, a private one is used and nobody reads it.
    if (!switched) switched = std::make_shared<std::atomic<bool>>(false);
    // `reader` is unused but stays alive until the function returns, which keeps the read half
    // open while the sender runs.
    auto [reader, writer] = divide_link(std::move(c_->link));
    auto commands = rt::unbounded_channel<SenderCommand>();
    // Everything is queued before the task starts, so the task finds all of it waiting at once.
    for (auto& command : queued) EXPECT_TRUE(commands.sender.send(std::move(command)));
    auto stop = rt::oneshot<void>();
    auto task = rt_.spawn(gui_link_sender_task(
        std::move(writer), switched, std::move(commands.receiver), std::move(stop.receiver)));
    std::vector<SessionMessage> seen;
    for (;;) {
      auto message = rt_.block_on(c_->host->receive(c_->host_key));
      if (!message) break;
      const bool stream_stop = std::holds_alternative<SessionMessage::StreamStop>(message->value);
      seen.push_back(std::move(*message));
      // Fires the stop once, after `writes` messages; stop_fired_ keeps the one-shot from being
      // sent a second time.
      if (seen.size() == writes && !stop_fired_) {
        stop.sender.send();
        stop_fired_ = true;
      }
      if (stream_stop) break;
    }
    // After StreamStop the sender must close its direction, so the host reads end of file.
    EXPECT_TRUE(rt_.block_on(c_->host->reads_eof()));
    (void)rt_.block_on(task.join());
    return seen;
  }

  log::testing::Capture log_{"ov_controller"};
  rt::Runtime rt_{{.worker_threads = 2}};
  std::optional<Connected> c_;
  bool stop_fired_ = false;
};

// Ten moves and then a click go out as two messages: only the last move (1000, 500), then the
// click.
TEST_F(ViewerLinkTest, QueuedMovesCollapseIntoTheLatestBeforeTheNextKind) {
  std::vector<SenderCommand> queued;
  for (std::uint16_t i = 1; i <= 10; ++i) queued.push_back(move(i * 100, i * 50));
  queued.push_back(click(true));
  auto seen = run_sender(std::move(queued), 2);
  const std::vector<SessionMessage> want = {
      SessionMessage::Input{InputEvent::Move{1000, 500}},
      SessionMessage::Input{InputEvent::Button{1, true}},
      SessionMessage::StreamStop{},
  };
  EXPECT_EQ(seen, want);
}

// A quality command splits the moves into separate messages and goes out in its place as
// StreamStart{30, 1}; the switched flag is set and the request is logged.
TEST_F(ViewerLinkTest, OtherKindsKeepTheirPlaceBetweenMoves) {
  auto switched = std::make_shared<std::atomic<bool>>(false);
  auto seen = run_sender(
      {move(1, 1), quality(7), move(2, 2), {SenderCommand::Document{FileMessage::ListReq{}}}}, 4,
      switched);
  const std::vector<SessionMessage> want = {
      SessionMessage::Input{InputEvent::Move{1, 1}},
      SessionMessage::StreamStart{30, 1},
      SessionMessage::Input{InputEvent::Move{2, 2}},
      SessionMessage::File{FileMessage::ListReq{}},
      SessionMessage::StreamStop{},
  };
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(switched->load());
  EXPECT_TRUE(log_.contains("已请求画质切换 → 均衡（30fps）"));
}

// A 304-character name and a 49152-byte chunk go out unchanged.
TEST_F(ViewerLinkTest, DocumentMessagesGoOutWithTheirNamesAndData) {
  const FileMessage offer = FileMessage::Offer{7, 70000, std::string(300, 'n') + ".bin"};
  const FileMessage chunk = FileMessage::Chunk{7, 0, false, Bytes(49152, 0x5a)};
  auto seen = run_sender({{SenderCommand::Document{offer}}, {SenderCommand::Document{chunk}}}, 2);
  const std::vector<SessionMessage> want = {
      SessionMessage::File{offer},
      SessionMessage::File{chunk},
      SessionMessage::StreamStop{},
  };
  EXPECT_EQ(seen, want);
}

TEST_F(ViewerLinkTest, StopSendsStreamStopAndDropsWhatIsQueued) {
  auto [reader, writer] = divide_link(std::move(c_->link));
  auto commands = rt::unbounded_channel<SenderCommand>();
  auto stop = rt::oneshot<void>();
  // The stop fires before the task starts, yet the task may still send a click or two before
  // StreamStop, so the loop below skips until it sees StreamStop.
  stop.sender.send();  // fired before the task looks: the queued commands never go out
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(commands.sender.send(click(true)));
  auto task =
      rt_.spawn(gui_link_sender_task(std::move(writer), std::make_shared<std::atomic<bool>>(false),
                                     std::move(commands.receiver), std::move(stop.receiver)));
  // Either branch may be looked at first; with both ready, a click or two may precede it.
  for (;;) {
    auto message = rt_.block_on(c_->host->receive(c_->host_key));
    ASSERT_TRUE(message.has_value());
    if (std::holds_alternative<SessionMessage::StreamStop>(message->value)) break;
  }
  EXPECT_TRUE(rt_.block_on(c_->host->reads_eof()));
  (void)rt_.block_on(task.join());
  // The task owned the receiver, so once the task has ended a send on the channel fails.
  EXPECT_FALSE(commands.sender.send(click(false)));  // closed with the task
}

TEST_F(ViewerLinkTest, LosingEveryCommandSenderOrTheStopSenderStops) {
  for (const bool drop_commands : {true, false}) {
    // The second pass needs a new connection, because the first pass reset c_ at its end.
    if (!c_) SetUp();
    auto [reader, writer] = divide_link(std::move(c_->link));
    auto commands = rt::unbounded_channel<SenderCommand>();
    auto stop = rt::oneshot<void>();
    auto task = rt_.spawn(
        gui_link_sender_task(std::move(writer), std::make_shared<std::atomic<bool>>(false),
                             std::move(commands.receiver), std::move(stop.receiver)));
    if (drop_commands) {
      // Replacing the only sender with an empty one closes the channel; likewise for the stop
      // sender below. Either way the task sends StreamStop and closes.
      commands.sender = {};
    } else {
      stop.sender = {};
    }
    EXPECT_EQ(rt_.block_on(c_->host->receive(c_->host_key)),
              SessionMessage(SessionMessage::StreamStop{}));
    EXPECT_TRUE(rt_.block_on(c_->host->reads_eof()));
    (void)rt_.block_on(task.join());
    c_.reset();
  }
}

// Counts the captured log lines that contain `fragment`.
std::size_t lines(const log::testing::Capture& log, std::string_view fragment) {
  const auto texts = log.texts();
  return static_cast<std::size_t>(std::ranges::count_if(
      texts, [&](const std::string& text) { return text.find(fragment) != std::string::npos; }));
}

TEST_F(ViewerLinkTest, AfterTheConnectionBrokeEachCommandWarnsOnceUntilTheStop) {
  auto [reader, writer] = divide_link(std::move(c_->link));
  auto commands = rt::unbounded_channel<SenderCommand>();
  auto stop = rt::oneshot<void>();
  auto switched = std::make_shared<std::atomic<bool>>(false);
  // The host closes before the task starts, so every write should eventually fail.
  c_->host->close();
  auto task = rt_.spawn(gui_link_sender_task(
      std::move(writer), switched, std::move(commands.receiver), std::move(stop.receiver)));
  // Writes to a closed peer may be taken until its reset comes back: one command at a time,
  // until one is refused.
  ASSERT_TRUE(testsupport::eventually([&] {
    (void)commands.sender.send(click(true));
    return log_.contains("发送输入失败（继续监听）：");
  }));
  const std::size_t before = lines(log_, "发送输入失败（继续监听）：");
  ASSERT_TRUE(commands.sender.send(click(false)));
  ASSERT_TRUE(commands.sender.send(quality(2)));
  ASSERT_TRUE(commands.sender.send({SenderCommand::Document{FileMessage::ListReq{}}}));
  ASSERT_TRUE(
      testsupport::eventually([&] { return log_.contains("发送文档帧失败（继续监听）："); }));
  // One line per refused command (a click pushed by the wait above may still have been on
  // its way when `before` was counted).
  EXPECT_GE(lines(log_, "发送输入失败（继续监听）："), before + 1);
  // Exactly one line for the refused quality change, and since it failed, the switched flag stays
  // false.
  EXPECT_EQ(lines(log_, "发送画质切换失败（继续监听）："), 1u);
  EXPECT_FALSE(switched->load());
  // Failed writes are logged and the task keeps listening; only the stop ends it, and its
  // StreamStop write then fails too.
  EXPECT_FALSE(task.is_finished());
  stop.sender.send();
  (void)rt_.block_on(task.join());
  EXPECT_TRUE(log_.contains("发送 StreamStop 失败："));
}

TEST_F(ViewerLinkTest, ReaderDeliversMessagesThenItsFinalError) {
  auto [reader, writer] = divide_link(std::move(c_->link));
  auto messages = rt::unbounded_channel<ViewerItem>();
  auto task = rt_.spawn(gui_link_reader_task(std::move(reader), std::move(messages.sender)));
  ASSERT_TRUE(rt_.block_on(c_->host->send(c_->host_key, SessionMessage::Text{"一"})));
  ASSERT_TRUE(rt_.block_on(c_->host->write(protocol::Frame{protocol::FrameType::Heartbeat, {}})));
  ASSERT_TRUE(rt_.block_on(c_->host->send(c_->host_key, SessionMessage::Stats{300, 5000, 1, 2})));
  c_->host->close();
  // The reader forwards messages in order, skips the Heartbeat with a log line, then delivers the
  // read error as a final item, after which the channel reports Closed.
  auto first = messages.receiver.blocking_recv_for(5s);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, SessionMessage(SessionMessage::Text{"一"}));
  auto second = messages.receiver.blocking_recv_for(5s);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, SessionMessage(SessionMessage::Stats{300, 5000, 1, 2}));
  auto last = messages.receiver.blocking_recv_for(5s);
  ASSERT_TRUE(last && !last->has_value());
  EXPECT_EQ(last->error().display(), "IO 错误: early eof");
  EXPECT_EQ(messages.receiver.blocking_recv_for(5s).error(), rt::RecvFailure::Closed);
  (void)rt_.block_on(task.join());
  EXPECT_TRUE(log_.contains("等待 Bridge 期间收到 Heartbeat，跳过"));
}

}  // namespace
}  // namespace ov::controller
