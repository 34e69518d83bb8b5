#include "desktop/session/receive_task.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace ov::desktop {
namespace {

using controller::StreamEvent;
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

}  // namespace
}  // namespace ov::desktop
