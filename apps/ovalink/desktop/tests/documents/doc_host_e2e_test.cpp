// The document task against a real host run over a real loopback link: the controller's
// link tasks carry the frames, a small forwarder plays the viewer's receive task.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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
#include "tests/support/leased_file.h"

namespace ov::desktop::testing {
namespace {

namespace fs = std::filesystem;

/// Hands every File message the host sends to the document task, in arrival order, until
/// the link ends (as the viewer's receive task does).
asio::awaitable<void> forward_files(rt::Receiver<controller::ViewerItem> items,
                                    rt::UnboundedSender<FileMessage> files) {
  // The loop ends when the channel closes; an item that tests false, the link ending, ends it too.
  while (auto item = co_await items.recv()) {
    if (!*item) co_return;
    // Only File messages are passed on; other session messages are dropped here.
    if (auto* file = std::get_if<session::SessionMessage::File>(&(*item)->value)) {
      (void)files.send(std::move(file->message));
    }
  }
}

// Runs a host in-process and dials it with a real controller link, wiring the reader, sender,
// forwarder and document task the way a viewer does.
class DocHostE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(rt_);
    auto link = rt_.block_on(
        controller::connect_direct(host_->endpoint(), host_->access_code(), host_->device_id()));
    ASSERT_TRUE(link) << link.error().display();
    // Dividing the link gives a reader and a writer, each owned by its own task.
    auto [reader, writer] = controller::divide_link(std::move(*link));
    auto items = rt::unbounded_channel<controller::ViewerItem>();
    auto outbound = rt::unbounded_channel<controller::SenderCommand>();
    auto files = rt::unbounded_channel<FileMessage>();
    auto commands = rt::unbounded_channel<DocCommand>();
    // The stop sender is kept so TearDown can end the sender task.
    auto stop = rt::oneshot<void>();
    stop_ = std::move(stop.sender);
    commands_ = std::move(commands.sender);
    // Data path: the reader fills items, the forwarder picks File messages into files, and the
    // document task reads commands and files and queues frames on outbound, which the sender task
    // writes to the link.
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

  // Dropping the command sender and signalling stop come before aborting; each task is then joined
  // so none outlives the runtime.
  void TearDown() override {
    commands_ = {};
    stop_.send();
    for (auto& task : tasks_) {
      task.abort();
      (void)rt_.block_on(task.join());
    }
  }

  // Puts a fresh oneshot in the command's reply slot, sends the command and blocks for the answer;
  // nullopt means the reply was dropped unanswered, which the asserts print as "dropped".
  template <class T, class Command>
  std::optional<DocAnswer<T>> ask(Command command_without_reply) {
    auto reply = rt::oneshot<DocAnswer<T>>();
    command_without_reply.reply = std::move(reply.sender);
    EXPECT_TRUE(commands_.send(DocCommand{std::move(command_without_reply)}));
    return rt_.block_on(reply.receiver.recv());
  }

  fs::path host_inbox() const { return host_home_.path() / "Documents" / "ovalink"; }
  fs::path local_inbox() const { return local_home_.path() / "Documents" / "ovalink"; }

  // Declared before the environment members that name them, so the paths exist when those
  // initialise; in reverse order of destruction, the environment is restored only after the host
  // and tasks are gone.
  testsupport::ScratchDir host_home_;
  testsupport::ScratchDir local_home_;
  // The host's inbox is fixed when its run starts; the local one at each pull.
  testsupport::ScopedEnv public_{"PUBLIC", host_home_.path().c_str()};
  testsupport::ScopedEnv userprofile_{"USERPROFILE", local_home_.path().c_str()};
  // Declared before the host, app and tasks, so it outlives everything that runs on it.
  rt::Runtime rt_{{.worker_threads = 2}};
  RecordingAppHandle app_;
  // Optional, so the host is built in SetUp, after PUBLIC already points at host_home_.
  std::optional<testsupport::HostUnderTest> host_;
  rt::OneShotSender<void> stop_;
  rt::UnboundedSender<DocCommand> commands_;
  std::vector<rt::Task<void>> tasks_;
};

TEST_F(DocHostE2ETest, AMebibytePushedToTheHostComesBackByteIdentical) {
  // A whole mebibyte spans several progress events in each direction.
  const Bytes data = pattern_bytes(kMiB);
  const fs::path original = local_home_.path() / "doc.bin";
  write_bytes(original, data);

  // The host's inbox was empty, so it keeps the name unchanged.
  auto pushed = ask<std::string>(DocCommand::PushDoc{original, {}});
  ASSERT_TRUE(pushed && *pushed) << (pushed ? pushed->error() : "dropped");
  EXPECT_EQ(**pushed, "doc.bin");
  EXPECT_EQ(read_bytes(host_inbox() / "doc.bin"), data);

  auto listed = ask<RemoteDocList>(DocCommand::ListDocs{});
  ASSERT_TRUE(listed && *listed);
  ASSERT_EQ((*listed)->entries.size(), 1u);
  EXPECT_EQ((*listed)->entries[0].name, "doc.bin");
  EXPECT_EQ((*listed)->entries[0].size, kMiB);

  // A pull answers the full local path, not only the name.
  auto pulled = ask<std::string>(DocCommand::PullDoc{"doc.bin", {}});
  ASSERT_TRUE(pulled && *pulled) << (pulled ? pulled->error() : "dropped");
  EXPECT_EQ(**pulled, (local_inbox() / "doc.bin").string());
  EXPECT_EQ(read_bytes(local_inbox() / "doc.bin"), data);
  EXPECT_EQ(names_in(local_inbox()), std::vector<std::string>{"doc.bin"});
  // Made for this pull, private like every folder of the application.
  for (const fs::path& folder : {local_inbox(), local_inbox().parent_path()}) {
    // Only the permission bits are compared; both the ovalink folder and Documents must be 0700.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }

  // Progress steps by 294912 bytes in both directions; the pull's first event carries total 0, and
  // only the pull reports the full count before its done event.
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

// The host's inbox reached through a link would list, hand out and take documents of
// another folder: the host refuses it, and nothing passes through it.
TEST_F(DocHostE2ETest, AHostInboxThatIsALinkIsRefused) {
  // A folder outside the inbox, holding a file; the inbox itself is then made a link to it.
  const fs::path elsewhere = host_home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write_bytes(elsewhere / "secret.txt", pattern_bytes(6));
  fs::create_directories(host_inbox().parent_path());
  fs::create_directory_symlink(elsewhere, host_inbox());
  const std::string refused =
      "收件箱不可用：" + host_inbox().string() + " 不可信（是符号链接），拒绝使用";

  // Listing, pulling and pushing each answer an error that contains the refusal.
  auto listed = ask<RemoteDocList>(DocCommand::ListDocs{});
  ASSERT_TRUE(listed && !*listed);
  EXPECT_NE(listed->error().find(refused), std::string::npos) << listed->error();
  auto pulled = ask<std::string>(DocCommand::PullDoc{"secret.txt", {}});
  ASSERT_TRUE(pulled && !*pulled);
  EXPECT_NE(pulled->error().find(refused), std::string::npos) << pulled->error();
  // The refused pull created nothing locally.
  EXPECT_FALSE(fs::exists(local_inbox() / "secret.txt"));
  const fs::path original = local_home_.path() / "planted.txt";
  write_bytes(original, pattern_bytes(3));
  auto pushed = ask<std::string>(DocCommand::PushDoc{original, {}});
  ASSERT_TRUE(pushed && !*pushed);
  EXPECT_NE(pushed->error().find(refused), std::string::npos) << pushed->error();
  // The refused push added nothing to the linked folder.
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"secret.txt"});
}

// A listed document that cannot be opened is an error of reading it, not a missing name.
TEST_F(DocHostE2ETest, ADocumentTheHostCannotOpenIsAnErrorOfReadingIt) {
  const fs::path original = local_home_.path() / "busy.txt";
  write_bytes(original, pattern_bytes(10));
  // Pushed first, so the document really is in the host's inbox.
  auto pushed = ask<std::string>(DocCommand::PushDoc{original, {}});
  ASSERT_TRUE(pushed && *pushed) << (pushed ? pushed->error() : "dropped");
  // While the lease holds, the file exists but the host's open of it fails with EAGAIN's text.
  const testsupport::LeasedFile lease(host_inbox() / "busy.txt");
  ASSERT_TRUE(lease.ok()) << std::strerror(errno);
  auto pulled = ask<std::string>(DocCommand::PullDoc{"busy.txt", {}});
  ASSERT_TRUE(pulled && !*pulled);
  EXPECT_NE(pulled->error().find("无法读取文件：Resource temporarily unavailable"),
            std::string::npos)
      << pulled->error();
  // The answer must not be the missing-file error, so the two causes stay apart.
  EXPECT_EQ(pulled->error().find("找不到文件"), std::string::npos) << pulled->error();
  EXPECT_FALSE(fs::exists(local_inbox() / "busy.txt"));
}

TEST_F(DocHostE2ETest, TheHostsRefusalsAreTheAnswersAndTheSessionGoesOn) {
  // The host refuses a missing name; the answer is its error, and the last file event has phase
  // error.
  auto missing = ask<std::string>(DocCommand::PullDoc{"nothing-here.txt", {}});
  ASSERT_TRUE(missing && !*missing);
  EXPECT_FALSE(missing->error().empty());
  EXPECT_EQ(app_.payloads("gui://file").back()["phase"], "error");
  EXPECT_TRUE(names_in(local_inbox()).empty());

  // An empty document both ways.
  const fs::path empty = local_home_.path() / "empty.txt";
  // A zero-byte file is pushed, then pulled back by the name the host answered.
  write_bytes(empty, {});
  auto pushed = ask<std::string>(DocCommand::PushDoc{empty, {}});
  ASSERT_TRUE(pushed && *pushed) << (pushed ? pushed->error() : "dropped");
  auto pulled = ask<std::string>(DocCommand::PullDoc{**pushed, {}});
  ASSERT_TRUE(pulled && *pulled) << (pulled ? pulled->error() : "dropped");
  EXPECT_EQ(fs::file_size(local_inbox() / "empty.txt"), 0u);
}

}  // namespace
}  // namespace ov::desktop::testing
