/*
 * Tests the access-code pipe. pipe_reply parses a request line against a locked identity file and
 * answers OK or ERR. pipe_send_passwd sends the request over a local socket after checking who
 * owns the server. The fixture stores an identity with epoch 7 and code Ab3dEf7gHj9k. A refused
 * request must leave the file untouched, and each accepted one raises the epoch by one and fires
 * the notify callback once.
 */
#include "host/service/access_pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "identity/host_identity.h"
#include "platform/service/local_socket.h"
#include "tests/support/scoped_state.h"

namespace ov::host {
namespace {

using identity::HostIdentity;
using testsupport::ScratchDir;

// The reply expected for a code of the wrong length or with any character outside the allowed set.
constexpr const char* kPipeInvalidReply = "ERR 访问码非法（需 12 位，字符集不含 0/O/1/I/l）";

class AccessPipeTest : public ::testing::Test {
 protected:
  AccessPipeTest() {
    auto made = HostIdentity::generate(4242, std::string("Ab3dEf7gHj9k"));
    made.identity.cred_epoch = 7;
    EXPECT_TRUE(made.identity.save(path_));
  }
  HostIdentity stored() const {
    auto loaded = HostIdentity::load(path_);
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : HostIdentity{};
  }
  // Each call locks host.json afresh and passes a callback that counts notifications in notified_.
  std::string reply(std::string_view request) {
    auto file = identity::LockedIdentityFile::lock(path_);
    EXPECT_TRUE(file) << file.error().chain();
    return pipe_reply(request, *file, [this] { ++notified_; });
  }

  ScratchDir dir_;
  std::filesystem::path path_ = dir_.path() / "host.json";
  int notified_ = 0;
};

TEST_F(AccessPipeTest, RequestsAreReadAsWrittenAndOnlyAValidCodeChangesTheFile) {
  struct Row {
    std::string request;
    std::string reply;
  };
  // The command must be exactly PASSWD followed by a space, so lowercase, mixed case, a tab
  // separator, a missing code and empty input are unknown commands. A code with a banned
  // character, 11 or 13 characters, an inner space or a non-ASCII byte is invalid.
  const Row refused[] = {
      {"PASSWD", "ERR unknown command"},
      {"PASSWD   \n", "ERR unknown command"},
      {"passwd Nw2345678abc\n", "ERR unknown command"},
      {"Passwd Nw2345678abc\n", "ERR unknown command"},
      {"PASSWD\tNw2345678abc\n", "ERR unknown command"},
      {"HELLO\n", "ERR unknown command"},
      {"", "ERR unknown command"},
      {"PASSWD Nw2345678ab0\n", kPipeInvalidReply},
      {"PASSWD Nw2345678abO\n", kPipeInvalidReply},
      {"PASSWD Nw2345678ab1\n", kPipeInvalidReply},
      {"PASSWD Nw2345678abI\n", kPipeInvalidReply},
      {"PASSWD Nw2345678abl\n", kPipeInvalidReply},
      {"PASSWD Nw2345678ab\n", kPipeInvalidReply},
      {"PASSWD Nw2345678abcd\n", kPipeInvalidReply},
      {"PASSWD Nw23 5678abc\n", kPipeInvalidReply},
      {std::string("PASSWD Nw2345678ab\xff\n"), kPipeInvalidReply},
  };
  for (const Row& row : refused) {
    EXPECT_EQ(reply(row.request), row.reply) << row.request;
  }
  EXPECT_EQ(stored().cred_epoch, 7u) << "a refused request wrote the file";
  EXPECT_EQ(stored().access_code, "Ab3dEf7gHj9k");
  EXPECT_EQ(notified_, 0);

  // Leading, trailing and repeated spaces, CRLF and a missing newline are all accepted, and the
  // epoch climbs 8, 9, 10, 11 from the stored 7.
  const Row accepted[] = {
      {"PASSWD Nw2345678abc\n", "OK epoch=8"},
      {"PASSWD Nw2345678abd\r\n", "OK epoch=9"},
      {"  PASSWD    Nw2345678abe  \n", "OK epoch=10"},
      {"PASSWD Nw2345678abf", "OK epoch=11"},
  };
  for (const Row& row : accepted) {
    EXPECT_EQ(reply(row.request), row.reply) << row.request;
  }
  EXPECT_EQ(stored().access_code, "Nw2345678abf");
  EXPECT_EQ(notified_, 4);
}

TEST_F(AccessPipeTest, IdentityProblemsAreAnsweredAndNothingIsCreated) {
  auto top = stored();
  // At the largest 32-bit epoch, an accepted change reports 4294967295 again instead of wrapping
  // to 0.
  top.cred_epoch = 4294967295u;
  ASSERT_TRUE(top.save(path_));
  EXPECT_EQ(reply("PASSWD Nw2345678abc\n"), "OK epoch=4294967295");

  // A missing file is reported, not created, and an unparseable file gets a read error. Only the
  // first request in this test notifies, so notified_ ends at 1.
  std::filesystem::remove(path_);
  EXPECT_EQ(reply("PASSWD Nw2345678abc\n"), "ERR host.json 未初始化");
  EXPECT_FALSE(std::filesystem::exists(path_));

  std::ofstream(path_) << "{ not json";
  EXPECT_TRUE(reply("PASSWD Nw2345678abc\n").starts_with("ERR 读 host.json 失败："));
  EXPECT_EQ(notified_, 1);
}

TEST_F(AccessPipeTest, TheClientSendsNothingToAServerOfAnotherUser) {
  const auto socket_path = dir_.path() / "run" / "ovalink-host";
  auto listener = platform::LocalListener::listen(socket_path);
  ASSERT_TRUE(listener) << listener.error().chain();
  // seen records what the server got, with "ended" meaning the client closed without sending
  // anything.
  std::string seen = "none";
  std::thread server([&] {
    auto client = listener->accept();
    if (!client) return;
    auto got =
        platform::receive_message(client->get(), kPipeMessageMax, std::chrono::milliseconds(5000));
    seen = !got ? "error" : got->ended ? "ended" : got->text;
    if (got && !got->ended) (void)platform::send_message(client->get(), "OK epoch=8 \n");
  });
  // This server runs as us; a client that requires another owner refuses it.
  auto refused = pipe_send_passwd("Nw2345678abc", socket_path, ::geteuid() + 1);
  server.join();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("不属于 root"), std::string::npos);
  EXPECT_EQ(seen, "ended") << "the code was sent to an untrusted server";

  // A second accept on the same listener. With the expected owner the exchange completes, and the
  // reply's trailing space and newline are stripped to "OK epoch=8".
  std::thread answering([&] {
    auto client = listener->accept();
    if (!client) return;
    auto got =
        platform::receive_message(client->get(), kPipeMessageMax, std::chrono::milliseconds(5000));
    seen = got && !got->ended ? got->text : "error";
    (void)platform::send_message(client->get(), "OK epoch=8 \n");
  });
  auto answered = pipe_send_passwd("Nw2345678abc", socket_path, ::geteuid());
  answering.join();
  ASSERT_TRUE(answered) << answered.error().chain();
  EXPECT_EQ(*answered, "OK epoch=8");
  EXPECT_EQ(seen, "PASSWD Nw2345678abc\n");
}

}  // namespace
}  // namespace ov::host
