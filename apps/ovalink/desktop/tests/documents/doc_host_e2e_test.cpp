// The document task against a real host run over a real loopback link: the controller's
// link tasks carry the frames, a small forwarder plays the viewer's receive task.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "apps/ovalink/desktop/tests/documents/doc_test_host.h"
#include "controller/connect/dial.h"
#include "controller/connect/divided_link.h"
#include "controller/viewer/viewer_link.h"
#include "desktop/documents/doc_transfer_task.h"
#include "runtime/oneshot.h"
#include "tests/support/host_under_test.h"

namespace ov::desktop::testing {
namespace {

namespace fs = std::filesystem;

/// Hands every File message the host sends to the document task, in arrival order, until
/// the link ends (as the viewer's receive task does).
asio::awaitable<void> forward_files(rt::Receiver<controller::ViewerItem> items,
                                    rt::UnboundedSender<FileMessage> files) {
  while (auto item = co_await items.recv()) {
    if (!*item) co_return;
    if (auto* file = std::get_if<session::SessionMessage::File>(&(*item)->value)) {
      (void)files.send(std::move(file->message));
    }
  }
}

class DocHostE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(rt_);
    auto link = rt_.block_on(
        controller::connect_direct(host_->endpoint(), host_->access_code(), host_->device_id()));
    ASSERT_TRUE(link) << link.error().display();
    auto [reader, writer] = controller::divide_link(std::move(*link));
    auto items = rt::unbounded_channel<controller::ViewerItem>();
    auto outbound = rt::unbounded_channel<controller::SenderCommand>();
    auto files = rt::unbounded_channel<FileMessage>();
    auto commands = rt::unbounded_channel<DocCommand>();
    auto stop = rt::oneshot<void>();
    stop_ = std::move(stop.sender);
    commands_ = std::move(commands.sender);
    tasks_.push_back(
        rt_.spawn(controller::gui_link_reader_task(std::move(reader), std::move(items.sender))));
    tasks_.push_back(rt_.spawn(controller::gui_link_sender_task(
        std::move(writer), std::make_shared<std::atomic<bool>>(false), std::move(outbound.receiver),
        std::move(stop.receiver))));
    tasks_.push_back(rt_.spawn(forward_files(std::move(items.receiver), std::move(files.sender))));
    tasks_.push_back(
        rt_.spawn(doc_transfer_task(&app_, std::move(commands.receiver), std::move(files.receiver),
                                    std::move(outbound.sender))));
  }

  void TearDown() override {
    commands_ = {};
    stop_.send();
    for (auto& task : tasks_) {
      task.abort();
      (void)rt_.block_on(task.join());
    }
  }

  template <class T, class Command>
  std::optional<DocAnswer<T>> ask(Command command_without_reply) {
    auto reply = rt::oneshot<DocAnswer<T>>();
    command_without_reply.reply = std::move(reply.sender);
    EXPECT_TRUE(commands_.send(DocCommand{std::move(command_without_reply)}));
    return rt_.block_on(reply.receiver.recv());
  }

  fs::path host_inbox() const { return host_home_.path() / "Documents" / "ovalink"; }
  fs::path local_inbox() const { return local_home_.path() / "Documents" / "ovalink"; }

  testsupport::ScratchDir host_home_;
  testsupport::ScratchDir local_home_;
  // The host's inbox is fixed when its run starts; the local one at each pull.
  testsupport::ScopedEnv public_{"PUBLIC", host_home_.path().c_str()};
  testsupport::ScopedEnv userprofile_{"USERPROFILE", local_home_.path().c_str()};
  rt::Runtime rt_{{.worker_threads = 2}};
  RecordingAppHandle app_;
  std::optional<testsupport::HostUnderTest> host_;
  rt::OneShotSender<void> stop_;
  rt::UnboundedSender<DocCommand> commands_;
  std::vector<rt::Task<void>> tasks_;
};

TEST_F(DocHostE2ETest, AMebibytePushedToTheHostComesBackByteIdentical) {
  const Bytes data = pattern_bytes(kMiB);
  const fs::path original = local_home_.path() / "doc.bin";
  write_bytes(original, data);

  auto pushed = ask<std::string>(DocCommand::PushDoc{original, {}});
  ASSERT_TRUE(pushed && *pushed) << (pushed ? pushed->error() : "dropped");
  EXPECT_EQ(**pushed, "doc.bin");
  EXPECT_EQ(read_bytes(host_inbox() / "doc.bin"), data);

  auto listed = ask<RemoteDocList>(DocCommand::ListDocs{});
  ASSERT_TRUE(listed && *listed);
  ASSERT_EQ((*listed)->entries.size(), 1u);
  EXPECT_EQ((*listed)->entries[0].name, "doc.bin");
  EXPECT_EQ((*listed)->entries[0].size, kMiB);

  auto pulled = ask<std::string>(DocCommand::PullDoc{"doc.bin", {}});
  ASSERT_TRUE(pulled && *pulled) << (pulled ? pulled->error() : "dropped");
  EXPECT_EQ(**pulled, (local_inbox() / "doc.bin").string());
  EXPECT_EQ(read_bytes(local_inbox() / "doc.bin"), data);
  EXPECT_EQ(names_in(local_inbox()), std::vector<std::string>{"doc.bin"});

  const std::vector<Json> expected = {
      file_event("progress", "push", "doc.bin", 0, kMiB),
      file_event("progress", "push", "doc.bin", 294912, kMiB),
      file_event("progress", "push", "doc.bin", 589824, kMiB),
      file_event("progress", "push", "doc.bin", 884736, kMiB),
      file_event("done", "push", "doc.bin", kMiB, kMiB, "已保存到对方收件箱"),
      file_event("progress", "pull", "doc.bin", 0, 0),
      file_event("progress", "pull", "doc.bin", 294912, kMiB),
      file_event("progress", "pull", "doc.bin", 589824, kMiB),
      file_event("progress", "pull", "doc.bin", 884736, kMiB),
      file_event("progress", "pull", "doc.bin", kMiB, kMiB),
      file_event("done", "pull", "doc.bin", kMiB, kMiB, "已保存到本机收件箱"),
  };
  EXPECT_EQ(app_.payloads("gui://file"), expected);
}

TEST_F(DocHostE2ETest, TheHostsRefusalsAreTheAnswersAndTheSessionGoesOn) {
  auto missing = ask<std::string>(DocCommand::PullDoc{"nothing-here.txt", {}});
  ASSERT_TRUE(missing && !*missing);
  EXPECT_FALSE(missing->error().empty());
  EXPECT_EQ(app_.payloads("gui://file").back()["phase"], "error");
  EXPECT_TRUE(names_in(local_inbox()).empty());

  // An empty document both ways.
  const fs::path empty = local_home_.path() / "empty.txt";
  write_bytes(empty, {});
  auto pushed = ask<std::string>(DocCommand::PushDoc{empty, {}});
  ASSERT_TRUE(pushed && *pushed) << (pushed ? pushed->error() : "dropped");
  auto pulled = ask<std::string>(DocCommand::PullDoc{**pushed, {}});
  ASSERT_TRUE(pulled && *pulled) << (pulled ? pulled->error() : "dropped");
  EXPECT_EQ(fs::file_size(local_inbox() / "empty.txt"), 0u);
}

}  // namespace
}  // namespace ov::desktop::testing
