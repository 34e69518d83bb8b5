/*
 * Tests SessionLink, the controller's encrypted link after the handshake, and the reader and
 * writer that divide_link makes from it. Each test starts from connect_scripted, which yields a
 * link and a HostPeer sharing a session key. The host writes sealed Bridge frames or raw bytes.
 * The tests check what recv_message returns, how grants and revocations change the cached token,
 * which frames are skipped and logged, that errors consume the bad frame and leave the link
 * usable, how wait_echo picks its answer, and that a divided link reads and writes at once.
 */
#include "controller/connect/session_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "controller/connect/divided_link.h"
#include "controller/tests/connected.h"
#include "controller/tests/scripted_host.h"
#include "crypto/random.h"
#include "log/testing.h"
#include "protocol/frame.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "transport/transport_error.h"

namespace ov::controller {
namespace {

using namespace std::chrono_literals;
using protocol::Frame;
using protocol::FrameType;
using scripted::connect_scripted;
using scripted::Connected;
using scripted::HostPeer;
using scripted::sealed;
using scripted::wire;
using session::SessionMessage;

// The info line the link logs once for each grant it accepts.
constexpr const char* kGrantLine = "收到免密会话凭证（session_token 已缓存）";

SessionMessage text(std::string t) { return SessionMessage(SessionMessage::Text{std::move(t)}); }
SessionMessage grant(const Bytes32& token) {
  return SessionMessage(SessionMessage::SessionGrant{crypto::Secret32(token)});
}

// Counts log lines exactly equal to the given text, not lines that merely contain it.
std::size_t count(const log::testing::Capture& log, std::string_view line) {
  const auto texts = log.texts();
  return static_cast<std::size_t>(std::ranges::count(texts, line));
}

class SessionLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = connect_scripted(rt_);
    ASSERT_TRUE(made);
    c_.emplace(std::move(*made));
    // Clears whatever connecting logged, so each test sees only its own lines.
    log_.clear();
  }

  HostPeer& host() { return *c_->host; }
  SessionLink& link() { return c_->link; }
  bool host_sends(const SessionMessage& message) {
    return rt_.block_on(host().send(c_->host_key, message));
  }
  bool host_writes(Bytes bytes) { return rt_.block_on(host().write_raw(std::move(bytes))); }
  [[nodiscard]] Result<std::optional<SessionMessage>> recv(
      std::chrono::steady_clock::duration limit) {
    return rt_.block_on(recv_message(&link(), limit));
  }

  log::testing::Capture log_{"ov_controller"};
  rt::Runtime rt_{{.worker_threads = 2}};
  std::optional<Connected> c_;
};

TEST_F(SessionLinkTest, SentMessagesOpenOnTheHostInOrder) {
  const SessionMessage messages[] = {text("你好"),
                                     SessionMessage(SessionMessage::StreamStart{30, 2}),
                                     SessionMessage(SessionMessage::StreamStop{})};
  for (const auto& m : messages) {
    auto sent = rt_.block_on(send_message(&link(), m));
    ASSERT_TRUE(sent) << sent.error().chain();
  }
  // The host opens the messages in the order they were sent.
  for (const auto& m : messages) EXPECT_EQ(rt_.block_on(host().receive(c_->host_key)), m);
}

TEST_F(SessionLinkTest, GrantAloneFillsTheSlotAndTheWaitRunsOut) {
  const Bytes32 token = crypto::random_32();
  ASSERT_TRUE(host_sends(grant(token)));
  // The link takes in the grant and does not return it. With nothing else sent, the 150 ms wait
  // runs out and gives an empty result, not an error.
  auto got = recv(150ms);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_FALSE(*got);
  ASSERT_TRUE(link().granted_token());
  EXPECT_EQ(*link().granted_token(), crypto::Secret32(token));
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, kGrantLine);
  EXPECT_EQ(records[0].level, spdlog::level::info);
}

TEST_F(SessionLinkTest, LaterGrantReplacesTheEarlierOne) {
  const Bytes32 first = crypto::random_32();
  const Bytes32 second = crypto::random_32();
  ASSERT_TRUE(host_sends(grant(first)));
  ASSERT_TRUE(host_sends(grant(second)));
  // The Text gives the receive something to return; both grants are applied on the way, and the
  // second replaces the first.
  ASSERT_TRUE(host_sends(text("之后")));
  auto got = recv(2s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, text("之后"));
  EXPECT_EQ(*link().granted_token(), crypto::Secret32(second));
  EXPECT_EQ(count(log_, kGrantLine), 2u);
}

TEST_F(SessionLinkTest, AnAllZeroGrantIsDroppedAndKeepsTheEarlierToken) {
  const Bytes32 first = crypto::random_32();
  ASSERT_TRUE(host_sends(grant(first)));
  // An all-zero grant is dropped with a warning and does not touch the stored token.
  ASSERT_TRUE(host_sends(grant(Bytes32{})));
  ASSERT_TRUE(host_sends(text("之后")));
  auto got = recv(2s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, text("之后"));
  EXPECT_EQ(*link().granted_token(), crypto::Secret32(first));
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].text, "收到全零 session_token，丢弃");
  EXPECT_EQ(records[1].level, spdlog::level::warn);
}

TEST_F(SessionLinkTest, ARevocationEmptiesTheSlotAndIsHandedOn) {
  const SessionMessage revoked(SessionMessage::SessionRevoked{"访问码已更换"});
  ASSERT_TRUE(host_sends(grant(crypto::random_32())));
  ASSERT_TRUE(host_sends(revoked));
  auto got = recv(2s);
  ASSERT_TRUE(got && *got);
  // The revocation is handed to the caller and also clears the token.
  EXPECT_EQ(**got, revoked);
  EXPECT_FALSE(link().granted_token());
}

TEST_F(SessionLinkTest, FramesForNobodyAreSkipped) {
  // The same key under the next session id. A sealed frame for it is skipped without a log line,
  // unlike the heartbeat and device list rows.
  session::SessionKey other = c_->host_key;
  other.session_id += 1;
  const struct Row {
    const char* name;
    Bytes skipped;
    std::vector<std::string> lines;
  } rows[] = {
      {"heartbeat",
       wire(Frame{FrameType::Heartbeat, {}}),
       {"等待 Bridge 期间收到 Heartbeat，跳过"}},
      {"device list",
       wire(Frame{FrameType::DeviceList, {0, 0}}),
       {"等待 Bridge 期间收到 DeviceList，跳过"}},
      {"other session", wire(sealed(other, text("别人的"))), {}},
  };
  for (const Row& row : rows) {
    log_.clear();
    ASSERT_TRUE(host_writes(row.skipped));
    ASSERT_TRUE(host_sends(text(row.name)));
    auto got = recv(2s);
    ASSERT_TRUE(got && *got) << row.name;
    EXPECT_EQ(**got, text(row.name));
    EXPECT_EQ(log_.texts(), row.lines) << row.name;
  }
}

asio::awaitable<bool> heartbeats_then_text(HostPeer* host, session::SessionKey key, int beats,
                                           std::chrono::milliseconds gap) {
  // Sends `beats` heartbeats, each after `gap`, then a Text. Returns false as soon as a write
  // fails.
  for (int i = 0; i < beats; ++i) {
    co_await rt::sleep_for(gap);
    Frame beat{FrameType::Heartbeat, {}};
    if (!co_await host->write(std::move(beat))) co_return false;
  }
  co_return co_await host->send(std::move(key), text("终于"));
}

TEST_F(SessionLinkTest, EverySkippedFrameStartsTheWaitAgain) {
  // 12 heartbeats 40 ms apart take longer than the 300 ms wait, yet no gap reaches it.
  auto feeder = rt_.spawn(heartbeats_then_text(&host(), c_->host_key, 12, 40ms));
  auto got = recv(300ms);
  ASSERT_TRUE(got) << got.error().chain();
  ASSERT_TRUE(*got) << "the wait ran out";
  EXPECT_EQ(**got, text("终于"));
  EXPECT_EQ(count(log_, "等待 Bridge 期间收到 Heartbeat，跳过"), 12u);
  EXPECT_TRUE(rt_.block_on(feeder.join()).value_or(false));
}

TEST_F(SessionLinkTest, HalfReceivedFrameSurvivesARunOutWait) {
  const Bytes whole = wire(sealed(c_->host_key, text("分两次到达")));
  // The first 11 bytes leave the frame incomplete. They must survive the run-out wait, so that the
  // next receive completes the frame with the rest.
  ASSERT_TRUE(host_writes(Bytes(whole.begin(), whole.begin() + 11)));
  auto first = recv(150ms);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_FALSE(*first);
  ASSERT_TRUE(host_writes(Bytes(whole.begin() + 11, whole.end())));
  auto second = recv(2s);
  ASSERT_TRUE(second) << second.error().chain();
  ASSERT_TRUE(*second);
  EXPECT_EQ(**second, text("分两次到达"));
}

TEST_F(SessionLinkTest, BadBridgePayloadsFailAndLeaveTheLinkInStep) {
  Frame tampered = sealed(c_->host_key, text("改过"));
  // Flipping the lowest bit of the last payload byte makes decryption fail, as the row's expected
  // error shows.
  tampered.payload.back() ^= 1;
  Bytes short_payload = {1, 0, 0};
  const struct Row {
    const char* name;
    Bytes bytes;
    std::string error;
  } rows[] = {
      {"wrong tag", wire(tampered), "解密失败: 解密失败（密钥不匹配或数据被篡改）"},
      {"short payload", wire(Frame{FrameType::Bridge, short_payload}), "协议错误: 载荷截断: raw"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(host_writes(row.bytes));
    auto got = recv(2s);
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().display(), row.error) << row.name;
    // After each error the next good frame decodes, so the bad frame was consumed whole and
    // framing stayed in step.
    ASSERT_TRUE(host_sends(text(row.name)));
    auto next = recv(2s);
    ASSERT_TRUE(next && *next) << row.name;
    EXPECT_EQ(**next, text(row.name));
  }
}

TEST_F(SessionLinkTest, BadHeaderIsAProtocolError) {
  // Eight bytes whose first two are 'X','X', which the error shows as magic 0x5858.
  ASSERT_TRUE(host_writes({'X', 'X', 1, 32, 0, 0, 0, 0}));
  auto got = recv(2s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "协议错误: magic 不匹配: 0x5858");
  // The last message is the innermost cause, without the outer protocol-error prefix.
  EXPECT_EQ(got.error().messages().back(), "magic 不匹配: 0x5858");
}

TEST_F(SessionLinkTest, HostClosingIsAnEarlyEof) {
  host().close();
  auto got = recv(2s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "IO 错误: early eof");
}

// Waits for one message and treats only a Text as the request. It answers with first_reply, then a
// second Text, and returns the requested text, or nullopt if any step fails.
asio::awaitable<std::optional<std::string>> answer_echo(HostPeer* host, session::SessionKey key,
                                                        SessionMessage first_reply) {
  auto request = co_await host->receive(key);
  auto* asked = request ? std::get_if<SessionMessage::Text>(&request->value) : nullptr;
  if (asked == nullptr) co_return std::nullopt;
  if (!co_await host->send(key, std::move(first_reply))) co_return std::nullopt;
  if (!co_await host->send(key, text("另一段"))) co_return std::nullopt;
  co_return asked->text;
}

TEST_F(SessionLinkTest, EchoIsTheFirstTextWhateverItSays) {
  const SessionMessage stats(SessionMessage::Stats{300, 5000, 3, 7});
  auto host_side = rt_.spawn(answer_echo(&host(), c_->host_key, stats));
  // wait_echo skips the Stats and takes the next Text as the echo, even though its text differs
  // from the "ping" that was sent.
  auto echoed = rt_.block_on(wait_echo(&link(), "ping"));
  ASSERT_TRUE(echoed) << echoed.error().chain();
  EXPECT_EQ(*echoed, "另一段");
  auto asked = rt_.block_on(host_side.join());
  ASSERT_TRUE(asked && *asked);
  EXPECT_EQ(**asked, "ping");
  EXPECT_EQ(log_.texts(), std::vector<std::string>{"等待 echo 期间收到 Stats，跳过"});
}

TEST_F(SessionLinkTest, EchoWithoutAnswerTimesOutAndAGrantOnTheWayIsKept) {
  EXPECT_EQ(kEchoWait, 5s);
  const Bytes32 token = crypto::random_32();
  ASSERT_TRUE(host_sends(grant(token)));
  const auto start = std::chrono::steady_clock::now();
  // Overrides the default 5 s wait with 200 ms. The grant read during the wait is kept, and no
  // line is logged for the timeout.
  auto echoed = rt_.block_on(wait_echo(&link(), "ping", 200ms));
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().display(), "等待 echo 超时");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(*link().granted_token(), crypto::Secret32(token));
  EXPECT_EQ(log_.texts(), std::vector<std::string>{kGrantLine});
}

TEST_F(SessionLinkTest, DividedLinkReadsAndWritesAtOnce) {
  const Bytes32 early = crypto::random_32();
  const Bytes32 late = crypto::random_32();
  ASSERT_TRUE(host_sends(grant(early)));
  auto quiet = recv(150ms);
  ASSERT_TRUE(quiet && !*quiet);
  // Moves the whole link into the pair. The token granted earlier carries over to the reader.
  auto [reader, writer] = divide_link(std::move(link()));
  EXPECT_EQ(reader.session_id(), scripted::kSessionId);
  EXPECT_EQ(writer.session_id(), scripted::kSessionId);
  ASSERT_TRUE(reader.granted_token());
  EXPECT_EQ(*reader.granted_token(), crypto::Secret32(early));

  // The reader waits on its own strand while the writer sends from another.
  auto reading = rt_.spawn(read_session_message(&reader));
  // The write finishes while the spawned read is still pending on the same connection.
  auto sent = rt_.block_on(write_session_message(&writer, text("来自控制端")));
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ(rt_.block_on(host().receive(c_->host_key)), text("来自控制端"));
  ASSERT_TRUE(host_sends(grant(late)));
  ASSERT_TRUE(host_sends(text("来自被控端")));
  auto read = rt_.block_on(reading.join());
  ASSERT_TRUE(read && *read) << (read ? read->error().chain() : "aborted");
  EXPECT_EQ(**read, text("来自被控端"));
  EXPECT_EQ(*reader.granted_token(), crypto::Secret32(late));

  // Dropping the writer ends the controller's sending direction only.
  { auto gone = std::move(writer); }
  // Only the controller's sending direction closes. The host reads end of stream, yet the reader
  // still gets what the host sends after.
  EXPECT_TRUE(rt_.block_on(host().reads_eof()));
  ASSERT_TRUE(host_sends(text("仍可读")));
  auto after = rt_.block_on(read_session_message(&reader));
  ASSERT_TRUE(after) << after.error().chain();
  EXPECT_EQ(*after, text("仍可读"));

  // Once the host closes, the reader's next read fails with an early end of stream.
  host().close();
  auto closed = rt_.block_on(read_session_message(&reader));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "IO 错误: early eof");
}

}  // namespace
}  // namespace ov::controller
