/*
 * Tests the viewer's input and stream-quality commands against a fake session whose outbound
 * channel receiver the test holds. Each command is run through block_on with a viewer context, and
 * the commands it queued are then read back from that receiver. Cases cover each input kind,
 * missing or out-of-range arguments, having no session, a closed channel, and quality clamping and
 * storage.
 */
#include "desktop/session/input_commands.h"

#include <gtest/gtest.h>

#include <vector>

#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "desktop/app/app_state.h"
#include "log/testing.h"
#include "runtime/runtime.h"

namespace ov::desktop {
namespace {

using controller::SenderCommand;
using session::InputEvent;

class InputCommandsTest : public ::testing::Test {
 protected:
  // Sets no quality, so the session keeps its default of 1, which the closed-queue test relies on.
  void connect_fake() {
    auto outbound = rt::unbounded_channel<SenderCommand>();
    outbound_ = std::move(outbound.receiver);
    ActiveSession session;
    session.name = "n";
    session.path = "P1 直连";
    session.outbound_tx = std::move(outbound.sender);
    session.seq = 1;
    state_.session = std::move(session);
  }
  CommandResult input(Json args) {
    return runtime_.block_on(send_input(CommandContext{&app_, &state_, "viewer"}, std::move(args)));
  }
  CommandResult quality(Json args) {
    return runtime_.block_on(
        set_stream_quality(CommandContext{&app_, &state_, "viewer"}, std::move(args)));
  }
  // Drains the whole queue but keeps only input commands, so quality commands are dropped here.
  std::vector<InputEvent> queued_inputs() {
    std::vector<InputEvent> out;
    while (auto command = outbound_.try_recv()) {
      if (auto* in = std::get_if<SenderCommand::Input>(&command->value)) out.push_back(in->event);
    }
    return out;
  }

  testing::RecordingAppHandle app_;
  AppState state_;
  rt::Runtime runtime_{{.worker_threads = 2}};
  rt::Receiver<SenderCommand> outbound_;
};

TEST_F(InputCommandsTest, EachKindQueuesItsEventsOrFailsWithItsText) {
  struct Case {
    Json args;
    std::vector<InputEvent> queued;
    std::optional<std::string> error;
  };
  // A button with coordinates queues a Move first, and that Move stays queued even when the button
  // field is missing. Kinds are case-sensitive, and a wheel delta of 40000 is out of range.
  const Case cases[] = {
      {{{"kind", "move"}, {"x", 0}, {"y", 65535}}, {InputEvent::Move{0, 65535}}, {}},
      {{{"kind", "move"}, {"x", 10}}, {}, "move 需要 y"},
      {{{"kind", "button"}, {"button", 1}, {"down", true}}, {InputEvent::Button{1, true}}, {}},
      {{{"kind", "button"}, {"x", 5}, {"y", 5}, {"button", 3}, {"down", false}},
       {InputEvent::Move{5, 5}, InputEvent::Button{3, false}},
       {}},
      {{{"kind", "button"}, {"x", 5}, {"y", 5}, {"down", true}},
       {InputEvent::Move{5, 5}},
       "button 需要 button"},
      {{{"kind", "wheel"}, {"delta", -120}}, {InputEvent::Wheel{-120}}, {}},
      {{{"kind", "wheel"}, {"delta", 40000}}, {}, "命令 send_input 的参数 delta 应为范围内的整数"},
      {{{"kind", "key"}, {"vk", 65}}, {}, "key 需要 down"},
      {{{"kind", "key"}, {"vk", 65}, {"down", true}}, {InputEvent::Key{65, true}}, {}},
      {{{"kind", "sas"}}, {InputEvent::Sas{}}, {}},
      {{{"kind", "Move"}}, {}, "未知输入类型：Move"},
  };
  connect_fake();
  for (const auto& c : cases) {
    auto answer = input(c.args);
    if (c.error) {
      ASSERT_FALSE(answer.has_value()) << c.args.dump();
      EXPECT_EQ(answer.error(), *c.error) << c.args.dump();
    } else {
      ASSERT_TRUE(answer.has_value()) << c.args.dump() << ": " << answer.error();
      EXPECT_EQ(*answer, Json(nullptr));
    }
    // Each case drains the queue, so no event carries into the next case.
    EXPECT_EQ(queued_inputs(), c.queued) << c.args.dump();
  }
}

TEST_F(InputCommandsTest, WithoutASessionOnlyNonMovesWarn) {
  // Without a session a move fails quietly; any other kind also logs a warning.
  EXPECT_EQ(input({{"kind", "move"}, {"x", 1}, {"y", 1}}).error(), "未连接");
  EXPECT_TRUE(app_.payloads("gui://log").empty());
  EXPECT_EQ(input({{"kind", "sas"}}).error(), "未连接");
  const auto logs = app_.payloads("gui://log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["msg"], "发送输入失败：当前未连接");
  EXPECT_EQ(quality({{"quality", 2}}).error(), "未连接");
}

TEST_F(InputCommandsTest, AClosedQueueFailsBothCommands) {
  connect_fake();
  // Dropping the receiver closes the channel, as if the sender task had ended.
  outbound_ = {};  // the sender task has ended
  EXPECT_EQ(input({{"kind", "key"}, {"vk", 1}, {"down", true}}).error(),
            "输入通道已关闭（连接可能已断开）");
  EXPECT_EQ(app_.payloads("gui://log").back()["msg"],
            "发送输入失败 kind=key：输入通道已关闭（连接可能已断开）");
  EXPECT_EQ(quality({{"quality", 0}}).error(), "画质通道已关闭（连接可能已断开）");
  // A failed quality change leaves the stored quality at its previous value.
  EXPECT_EQ(state_.session->quality, 1);
}

TEST_F(InputCommandsTest, QualityAboveThreeMeansBalancedAndIsQueuedStoredAndAnnounced) {
  connect_fake();
  // Values above 3 become 1; 300 is refused outright, so there is a range check before the clamp.
  auto answer = quality({{"quality", 7}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (Json{{"quality", 1}, {"quality_label", "均衡"}}));
  auto queued = outbound_.try_recv();
  ASSERT_TRUE(queued.has_value());
  ASSERT_TRUE(std::holds_alternative<SenderCommand::Quality>(queued->value));
  EXPECT_EQ(std::get<SenderCommand::Quality>(queued->value).level, 1);
  EXPECT_EQ(app_.payloads("gui://status").size(), 1u);
  EXPECT_EQ(quality({{"quality", 300}}).error(),
            "命令 set_stream_quality 的参数 quality 应为范围内的整数");
  // A valid level is stored in the session as given.
  ASSERT_TRUE(quality({{"quality", 3}}).has_value());
  EXPECT_EQ(state_.session->quality, 3);
}

}  // namespace
}  // namespace ov::desktop
