#include "desktop/session/receive_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "controller/tests/connected.h"
#include "controller/tests/stream_clip.h"
#include "desktop/app/app_state.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace ov::desktop {
namespace {

using namespace std::chrono_literals;
using controller::StreamEvent;
using session::SessionMessage;
using testing::RecordingAppHandle;

struct BacklogCase {
  const char* name;
  std::vector<bool> keyframes;
  bool skip_until_key;
  std::optional<std::size_t> first;
  std::uint64_t skipped;
};

TEST(ReceiveTaskTest, BacklogRuleDecodesWhatTheNewestPictureNeeds) {
  const BacklogCase cases[] = {
      {"P K P, flag clear: from the key frame", {false, true, false}, false, 1, 1},
      {"P K P, flag set: from the key frame", {false, true, false}, true, 1, 1},
      {"P P, flag clear: both (a still screen shows the last)", {false, false}, false, 0, 0},
      {"P P, flag set: nothing", {false, false}, true, std::nullopt, 2},
      {"K after a skip", {true}, true, 0, 0},
      {"a lone P", {false}, false, 0, 0},
      {"a lone P while skipping is dropped", {false}, true, std::nullopt, 1},
      {"K P K P: from the newest key frame", {true, false, true, false}, false, 2, 2},
  };
  for (const auto& c : cases) {
    const auto choice = choose_packets(c.keyframes, c.skip_until_key);
    EXPECT_EQ(choice.first, c.first) << c.name;
    EXPECT_EQ(choice.skipped, c.skipped) << c.name;
  }
}

class StreamSinkTest : public ::testing::Test {
 protected:
  StreamSink sink_for(std::optional<std::uint32_t> target = std::nullopt) {
    StreamSink sink;
    sink.app = &app_;
    sink.preview = make_preview_state(&app_, nullptr, runtime_.executor());
    sink.smoke_frames = target;
    sink.smoke_out = dir_.path() / "smoke.txt";
    sink.documents = documents_.sender;
    return sink;
  }
  std::string smoke_file() const {
    std::ifstream in(dir_.path() / "smoke.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  RecordingAppHandle app_;
  // After the handle, so its pump jobs end before the handle goes.
  rt::Runtime runtime_{{.worker_threads = 2}};
  testsupport::TempDir dir_;
  rt::UnboundedChannel<session::FileMessage> documents_ =
      rt::unbounded_channel<session::FileMessage>();
};

TEST_F(StreamSinkTest, SelfTestExitsAtTheTargetWithTheLastPicturesSize) {
  auto sink = sink_for(3);
  const std::vector<std::uint8_t> pixels(8 * 6 * 4, 0x80);
  for (int i = 0; i < 2; ++i) handle_stream_event(sink, {StreamEvent::Frame{pixels, 8, 6}});
  EXPECT_FALSE(app_.exit_code().has_value());
  handle_stream_event(sink, {StreamEvent::Frame{pixels, 4, 12}});
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_EQ(smoke_file(), "OK frames=3 size=4x12\n");
  handle_stream_event(sink, {StreamEvent::Frame{pixels, 8, 6}});
  EXPECT_EQ(sink.frames, 4u);
  EXPECT_EQ(smoke_file(), "OK frames=3 size=4x12\n");  // written once
}

TEST_F(StreamSinkTest, HostEventsBecomeTheirPageEvents) {
  auto sink = sink_for();
  handle_stream_event(sink, {StreamEvent::Ended{"再见"}});
  handle_stream_event(sink, {StreamEvent::Stats{{300, 5000, 3, 7}}});
  handle_stream_event(sink, {StreamEvent::Revoked{"R"}});
  handle_stream_event(sink, {StreamEvent::File{session::FileMessage::ListReq{}}});
  const auto closed = app_.payloads("gui://closed");
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0], (Json{{"kind", "bye"}, {"reason", "再见"}}));
  EXPECT_EQ(closed[1],
            (Json{{"kind", "revoked"}, {"reason", "会话被撤销：R（访问码已更新，请重新验证）"}}));
  const auto stats = app_.payloads("gui://stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0],
            (Json{{"fps_x10", 300}, {"kbps", 5000}, {"capture_ms", 3}, {"encode_ms", 7}}));
  auto document = documents_.receiver.try_recv();
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(*document, session::FileMessage(session::FileMessage::ListReq{}));
  // Bye came before Stats: the order of the messages is the order of the events.
  const auto events = app_.events();
  std::vector<std::string> names;
  for (const auto& e : events) {
    if (e.event != "gui://log") names.push_back(e.event);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"gui://closed", "gui://stats", "gui://closed"}));
}

// ---- the whole task against a scripted host --------------------------------------------

/// The short status the task sends at its end.
const Json kNotConnected{{"connected", false},
                         {"device", nullptr},
                         {"name", nullptr},
                         {"path", nullptr},
                         {"session_id", nullptr}};

class ViewerReceiveTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = controller::scripted::connect_scripted(runtime_);
    ASSERT_TRUE(made);
    c_.emplace(std::move(*made));
  }
  void TearDown() override {
    if (!task_) return;
    task_.abort();
    (void)runtime_.block_on(task_.join());
  }

  /// A session of number `seq` in the state, as connect stores it.
  void store_session(std::uint64_t seq) {
    ActiveSession session;
    session.name = "scripted";
    session.seq = seq;
    session.device = controller::scripted::kDevice;
    state_.session = std::move(session);
  }

  /// Starts the receive task of session `seq` and reads the StreamStart it opens with.
  void start(std::uint64_t seq) {
    auto outbound = rt::unbounded_channel<controller::SenderCommand>();
    auto documents = rt::unbounded_channel<DocCommand>();
    ViewerSessionInputs inputs;
    inputs.app = &app_;
    inputs.state = &state_;
    inputs.link.emplace(std::move(c_->link));
    inputs.outbound_rx = std::move(outbound.receiver);
    inputs.outbound_tx = outbound.sender;
    inputs.doc_rx = std::move(documents.receiver);
    inputs.incoming = rt::unbounded_channel<session::FileMessage>();
    inputs.frame_channel = channel_;
    inputs.seq = seq;
    outbound_ = std::move(outbound.sender);
    documents_ = std::move(documents.sender);
    task_ = runtime_.spawn(viewer_receive_task(std::move(inputs)));
    EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStart{30, 1}));
  }

  bool host_sends(SessionMessage message) {
    return runtime_.block_on(c_->host->send(c_->host_key, std::move(message)));
  }
  std::optional<SessionMessage> host_receives() {
    return runtime_.block_on(c_->host->receive(c_->host_key));
  }
  /// Sends one video packet and waits until the task has taken it: a packet sent afterwards
  /// reaches it in a batch of its own.
  void host_sends_alone(const codec::EncodedPacket& packet) {
    host_sends_alone(SessionMessage::Video{packet.key, 0, packet.data});
  }
  void host_sends_alone(SessionMessage message) {
    ASSERT_TRUE(host_sends(std::move(message)));
    const std::string mark = "mark " + std::to_string(++marks_);
    ASSERT_TRUE(host_sends(SessionMessage::Text{mark}));
    ASSERT_TRUE(log_.wait_for("会话文本: " + mark, 20s)) << mark;
  }
  /// Ends the stream with Bye and waits for the task's end.
  void host_says_bye() {
    ASSERT_TRUE(host_sends(SessionMessage::Bye{"done"}));
    ASSERT_TRUE(ended());
  }
  bool ended() {
    return testsupport::eventually([&] { return task_.is_finished(); }, 20s);
  }
  /// The names of the events sent to the pages (log lines left out), in order.
  std::vector<std::string> page_events() const {
    std::vector<std::string> names;
    for (const auto& e : app_.events()) {
      if (e.event != "gui://log") names.push_back(e.event);
    }
    return names;
  }

  log::testing::Capture log_{"ovalink_gui::commands"};
  log::testing::Capture controller_log_{"ov_controller"};
  RecordingAppHandle app_;
  AppState state_;
  std::shared_ptr<testing::RecordingFrameChannel> channel_ =
      std::make_shared<testing::RecordingFrameChannel>();
  // After the handle and the state: the task uses both until the runtime is gone.
  rt::Runtime runtime_{{.worker_threads = 2}};
  std::optional<controller::scripted::Connected> c_;
  rt::UnboundedSender<controller::SenderCommand> outbound_;
  rt::UnboundedSender<DocCommand> documents_;
  rt::Task<void> task_;
  int marks_ = 0;
};

TEST_F(ViewerReceiveTaskTest, ALostLinkEndsWithAnErrorThenTheNotConnectedStatusAndItsSessionGoes) {
  store_session(1);
  start(1);
  c_->host->close();
  ASSERT_TRUE(ended());
  const auto closed = app_.payloads("gui://closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["kind"], "error");
  const auto reason = closed[0]["reason"].get<std::string>();
  EXPECT_TRUE(reason.starts_with("连接断开：")) << reason;
  EXPECT_GT(reason.size(), std::string_view("连接断开：").size()) << "the cause is named";
  EXPECT_EQ(app_.payloads("gui://status"), std::vector<Json>{kNotConnected});
  EXPECT_EQ(page_events(), (std::vector<std::string>{"gui://closed", "gui://status"}));
  const auto lines = app_.payloads("gui://log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["level"], "error");
  EXPECT_EQ(lines.back()["msg"],
            "收流异常断开：" + reason.substr(std::string("连接断开：").size()));
  EXPECT_FALSE(state_.session.has_value()) << "the task removes its own session";
}

TEST_F(ViewerReceiveTaskTest, AnOlderTaskEndingLeavesTheNewerSessionInPlace) {
  store_session(2);  // connect replaced this task's session meanwhile
  start(1);
  host_says_bye();
  EXPECT_EQ(app_.payloads("gui://closed"),
            (std::vector<Json>{Json{{"kind", "bye"}, {"reason", "done"}}}));
  EXPECT_EQ(app_.payloads("gui://status"), std::vector<Json>{kNotConnected});
  ASSERT_TRUE(state_.session.has_value());
  EXPECT_EQ(state_.session->seq, 2u);
}

TEST_F(ViewerReceiveTaskTest, AFailedDecodeSkipsEverythingUntilTheNextKeyFrame) {
  const auto clip = controller::testing::encode_clip(3);
  ASSERT_FALSE(clip.empty());
  start(1);
  // A non-IDR slice with no parameter sets before it: the decoder cannot take it.
  host_sends_alone(
      SessionMessage::Video{false, 0, {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x10, 0x55, 0xaa, 0x80}});
  // The mark may be read in the same batch as the slice, whose decode comes after the batch.
  EXPECT_TRUE(log_.wait_for("视频解码失败（跳过本包）", 20s));
  // The pictures that follow it need what was lost: dropped undecoded, without a warning.
  host_sends_alone(clip[1]);
  host_sends_alone(clip[2]);
  host_sends_alone(clip[0]);
  EXPECT_TRUE(testsupport::eventually([&] { return !channel_->messages().empty(); }))
      << "the key frame's picture reaches the page";
  host_says_bye();
  EXPECT_TRUE(log_.contains("收流结束：追帧丢包 2 / 总包 4，解码帧 1"))
      << ::testing::PrintToString(log_.texts());
  std::size_t warnings = 0;
  for (const auto& text : log_.texts()) warnings += text.starts_with("视频解码失败") ? 1 : 0;
  EXPECT_EQ(warnings, 1u);
}

TEST_F(ViewerReceiveTaskTest, AQualitySwitchSkipsToTheNewStreamsKeyFrame) {
  const auto clip = controller::testing::encode_clip(3);
  ASSERT_FALSE(clip.empty());
  start(1);
  host_sends_alone(clip[0]);
  ASSERT_TRUE(outbound_.send(controller::SenderCommand{controller::SenderCommand::Quality{2}}));
  EXPECT_EQ(host_receives(), SessionMessage(SessionMessage::StreamStart{30, 2}));
  ASSERT_TRUE(controller_log_.wait_for("已请求画质切换 → 高清（30fps）", 20s));
  // Pictures of the old stream still on their way would be drawn over the new one's: until
  // the new stream's key frame nothing is decoded.
  host_sends_alone(clip[1]);
  host_sends_alone(clip[2]);
  host_sends_alone(clip[0]);
  host_says_bye();
  EXPECT_TRUE(log_.contains("收流结束：追帧丢包 2 / 总包 4，解码帧 2"))
      << ::testing::PrintToString(log_.texts());
}

}  // namespace
}  // namespace ov::desktop
