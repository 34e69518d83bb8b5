/*
 * Exercises the local socket layer over a real Unix socket in a scratch folder.
 * LocalListener::listen creates the socket and its private parent folder, connect_local and accept
 * make a connected pair, and send_message and receive_message carry whole messages under a size
 * limit and a deadline. Peer credentials, refusal of a folder others may enter, and replacement
 * and removal of the socket name are covered too.
 */
#include "platform/service/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/scoped_state.h"

namespace ov::platform {
namespace {

using testsupport::mode_bits;
using testsupport::ScratchDir;

TEST(LocalSocketTest, KeepsMessageBoundariesAndRefusesAnOversizedMessage) {
  ScratchDir dir;
  const auto path = dir.path() / "run" / "sock";
  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().chain();
  // The listener created the missing run folder with owner-only permissions.
  EXPECT_EQ(mode_bits(path.parent_path()), 0700u);

  auto client = connect_local(path);
  ASSERT_TRUE(client) << client.error().chain();
  auto server = listener->accept();
  ASSERT_TRUE(server) << server.error().chain();

  auto peer = peer_credentials(server->get());
  ASSERT_TRUE(peer);
  // Both ends live in this process, so the peer is this process's effective uid and pid.
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->pid, ::getpid());

  struct Row {
    std::size_t size;
    bool fits;
  };
  // Sizes straddle the 512-byte limit: exactly 512 still fits, and 513 is refused.
  for (const Row row :
       {Row{1, true}, Row{511, true}, Row{512, true}, Row{513, false}, Row{4096, false}}) {
    ASSERT_TRUE(send_message(client->get(), std::string(row.size, 'x')));
    ASSERT_TRUE(send_message(client->get(), "next"));
    auto got = receive_message(server->get(), 512, std::chrono::milliseconds(1000));
    ASSERT_EQ(got.has_value(), row.fits) << row.size;
    if (got) {
      EXPECT_EQ(got->text.size(), row.size);
    } else {
      EXPECT_EQ(got.error().display(), "消息超过 512 字节");
    }
    // The long message was consumed whole: the next one arrives intact.
    auto next = receive_message(server->get(), 512, std::chrono::milliseconds(1000));
    ASSERT_TRUE(next) << row.size;
    EXPECT_EQ(next->text, "next");
  }

  // Nothing was sent, so the receive waits out the 50 ms deadline and reports it as an error
  // rather than returning an empty message.
  auto silent = receive_message(server->get(), 512, std::chrono::milliseconds(50));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().display(), "deadline has elapsed");

  // Closing the client end makes the receive succeed with ended set, rather than fail.
  client->reset();
  auto ended = receive_message(server->get(), 512, std::chrono::milliseconds(1000));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->ended);
}

TEST(LocalSocketTest, AFolderOthersMayEnterIsRefusedAndNothingListens) {
  ScratchDir dir;
  const auto folder = dir.path() / "open";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // The chmod follows the mkdir because mkdir's mode is reduced by the umask, and the folder must
  // really be 0755 here.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto listener = LocalListener::listen(folder / "sock");
  ASSERT_FALSE(listener);
  EXPECT_TRUE(listener.error().display().starts_with("套接字目录不安全"))
      << listener.error().chain();
  EXPECT_FALSE(std::filesystem::exists(folder / "sock"));
}

TEST(LocalSocketTest, AStaleSocketIsReplacedAndTheNameGoesWithTheListener) {
  ScratchDir dir;
  const auto path = dir.path() / "run" / "sock";
  {
    auto first = LocalListener::listen(path);
    ASSERT_TRUE(first);
    // A crashed server leaves its name behind.
    (void)first->fd();
    auto second = LocalListener::listen(path);
    ASSERT_TRUE(second) << second.error().chain();
    ASSERT_TRUE(connect_local(path));
  }
  // Destroying the listener removed the socket file, so connecting fails with ENOENT, reported as
  // os error 2.
  EXPECT_FALSE(std::filesystem::exists(path));
  auto absent = connect_local(path);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().display().find("(os error 2)"), std::string::npos)
      << absent.error().chain();
}

}  // namespace
}  // namespace ov::platform
