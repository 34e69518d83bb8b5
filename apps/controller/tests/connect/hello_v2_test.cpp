/*
 * Tests the controller's version 2 handshake against a scripted host. dial_direct or
 * connect_direct opens TCP to a Listener, and the HostPeer accepted there plays the host one step
 * at a time: it reads the hello, acknowledges it, checks the proof and sends the done. The helpers
 * turn typed or arbitrary payloads into exact wire bytes, so a test can feed the controller
 * well-formed, truncated, mistyped or hostile answers. The tests cover a successful dial that
 * keeps messages arriving in the same write as the done, how credential text becomes the key the
 * host checks, a table of refusals with their displayed errors, the answer timeout and a refused
 * TCP connect.
 */
#include "controller/connect/hello_v2.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "controller/connect/dial.h"
#include "controller/tests/connected.h"
#include "controller/tests/scripted_host.h"
#include "crypto/credential.h"
#include "crypto/crypto_error.h"
#include "crypto/hash.h"
#include "crypto/labels.h"
#include "crypto/random.h"
#include "protocol/handshake_payloads.h"
#include "runtime/runtime.h"
#include "tests/support/low_order_keys.h"

namespace ov::controller {
namespace {

using namespace std::chrono_literals;
using protocol::Frame;
using protocol::FrameType;
using scripted::HostPeer;
using scripted::kCode;
using scripted::kDevice;
using scripted::Listener;
using scripted::wire;
using session::SessionMessage;

// Joins the byte strings in order into one buffer, so that several frames can reach the controller
// in a single write. An empty list gives an empty buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class Payload>
Bytes frame_bytes(const Payload& payload) {
  // Goes through the typed frame encoder, so the bytes match what a real host would send for this
  // payload.
  return wire(protocol::make_frame(payload));
}

// Builds an acknowledgement in which the key and the nonce can each be left out, so that rows can
// reach the missing-key and missing-nonce errors. Each field that is included is freshly random.
Bytes ack_bytes(std::uint8_t status, bool with_key, bool with_nonce,
                std::optional<std::string> message) {
  protocol::HelloV2Ack ack;
  ack.status = status;
  // Only status 0 carries a session id (5). Every other status sends 0.
  ack.session_id = status == 0 ? 5 : 0;
  if (with_key) ack.pubkey = crypto::random_32();
  if (with_nonce) ack.nonce = crypto::random_32();
  ack.message = std::move(message);
  return frame_bytes(ack);
}

/// A HelloV2Ack that accepts with `pubkey` as the host's key.
Bytes ack_with_key(const Bytes32& pubkey) {
  protocol::HelloV2Ack ack;
  ack.session_id = 5;
  ack.pubkey = pubkey;
  // A random nonce keeps this ack otherwise complete, so only the key can make it fail.
  ack.nonce = crypto::random_32();
  return frame_bytes(ack);
}

Bytes done_bytes(std::uint8_t status, std::optional<std::string> message) {
  return frame_bytes(protocol::HelloV2Done{status, std::move(message)});
}

// Skips payload encoding entirely: any bytes under any frame type. This is used for short,
// overlong and out-of-place frames.
Bytes raw_frame(FrameType type, Bytes payload) { return wire(Frame{type, std::move(payload)}); }

TEST(HelloV2Test, DialDirectAuthenticatesAndKeepsWhatArrivesWithTheDone) {
  rt::Runtime rt({.worker_threads = 2});
  Listener listener(rt.executor());
  auto dial = rt.spawn(dial_direct(listener.endpoint(), kCode, std::string(" ab12Cd "), kDevice));
  HostPeer host(rt.block_on(listener.accept()));
  // The session id chosen here by the host is what the link reports after the dial.
  ASSERT_TRUE(rt.block_on(host.ack_hello(0x80000007)));
  // An empty result means the controller's proof did not verify against the key derived from kCode
  // under the direct v2 label.
  auto key = rt.block_on(host.check_proof(crypto::key_from_text(kCode), crypto::kDirectV2Label));
  ASSERT_TRUE(key) << "the proof did not verify on the host";

  // HelloV2Done, a grant and a Text in one write: what the reader takes in together with
  // the HelloV2Done must reach the link.
  const Bytes32 token = crypto::random_32();
  SessionMessage grant(SessionMessage::SessionGrant{crypto::Secret32(token)});
  SessionMessage welcome(SessionMessage::Text{"欢迎"});
  ASSERT_TRUE(rt.block_on(
      host.write_raw(concat({done_bytes(0, std::nullopt), wire(scripted::sealed(*key, grant)),
                             wire(scripted::sealed(*key, welcome))}))));
  // The outer check is for the task joining, the inner one for the dial's own result.
  auto joined = rt.block_on(dial.join());
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().chain();
  SessionLink& link = **joined;

  ASSERT_TRUE(host.hello);
  EXPECT_EQ(host.hello->version, 2);
  EXPECT_EQ(host.hello->target_id, kDevice);
  EXPECT_EQ(host.hello->fp, " ab12Cd ");  // sent exactly as given
  EXPECT_NE(host.hello->pubkey, Bytes32{});
  EXPECT_EQ(link.session_id(), 0x80000007u);
  EXPECT_EQ(link.key(), *key);
  // Right after the dial, no grant has been applied yet, even though its bytes arrived together
  // with the done.
  EXPECT_FALSE(link.granted_token());

  // The first receive applies the buffered grant on the way and returns the Text behind it. That
  // is why the token is present only after this call.
  auto got = rt.block_on(recv_message(&link, 2s));
  ASSERT_TRUE(got) << got.error().chain();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, welcome);
  ASSERT_TRUE(link.granted_token());
  EXPECT_EQ(*link.granted_token(), crypto::Secret32(token));

  const SessionMessage reply(SessionMessage::Text{"回声"});
  // The link also works outward: the host opens the reply with the same session key.
  auto sent = rt.block_on(send_message(&link, reply));
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ(rt.block_on(host.receive(*key)), reply);
}

TEST(HelloV2Test, CredentialTextBecomesTheKeyTheHostChecks) {
  // This is the hex text of a SHA-256 digest. The rows show that 64 hex digits in either case
  // stand for the digest bytes themselves, while other text is hashed.
  const std::string hex = crypto::to_hex(ByteView(crypto::sha256(std::string_view("令牌"))));
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string not_hex = hex;
  // Replacing the last character with 'g' keeps the length but breaks the hex form, so this text
  // is hashed like any other.
  not_hex.back() = 'g';
  const Bytes32 hex_key = crypto::sha256(std::string_view("令牌"));
  const struct Row {
    std::string text;
    Bytes32 key;  // what the host holds
  } rows[] = {
      {hex, hex_key},
      {upper, hex_key},
      {not_hex, crypto::sha256(std::string_view(not_hex))},
      {kCode, crypto::sha256(std::string_view(kCode))},
  };
  rt::Runtime rt({.worker_threads = 2});
  for (const Row& row : rows) {
    // Each row gets a fresh listener, so each dial has its own connection and host.
    Listener listener(rt.executor());
    auto dial = rt.spawn(connect_direct(listener.endpoint(), row.text, kDevice));
    HostPeer host(rt.block_on(listener.accept()));
    // The host runs the whole v2 exchange with row.key and session id 9. A missing result means
    // the controller derived a different key.
    auto key = rt.block_on(host.accept_v2(row.key, crypto::kDirectV2Label, 9));
    auto link = rt.block_on(dial.join());
    EXPECT_TRUE(key) << row.text;
    ASSERT_TRUE(link);
    EXPECT_TRUE(*link) << row.text << ": " << link->error().chain();
    ASSERT_TRUE(host.hello);
    EXPECT_FALSE(host.hello->fp) << "without a fingerprint the field is absent";
  }
}

// After a refusal the controller has closed the connection: the host reads an end of
// stream.
TEST(HelloV2Test, EveryRefusalOfTheHostHasItsText) {
  struct Row {
    const char* name;
    bool after_proof;  // answered in place of HelloV2Done, else of HelloV2Ack
    Bytes answer;      // empty: the host closes the connection instead
    std::string error;
  };
  // A reason that would clear the screen, set the title and forge a line.
  const std::string hostile = "\x1b[2J\x1b]0;pwned\x07\r\n错误：伪造\u202e";
  // The expected display writes each control and format character of the hostile reason as a
  // visible backslash escape, while the other characters pass through unchanged.
  const std::string shown = "\\x1b[2J\\x1b]0;pwned\\x07\\r\\n错误：伪造\\u202e";
  // Rows with after_proof false answer the hello directly. Rows with after_proof true answer only
  // after a valid proof, in the place of the done.
  std::vector<Row> rows = {
      {"heartbeat for ack", false, raw_frame(FrameType::Heartbeat, {}),
       "期望 HelloV2Ack，收到 Heartbeat（对端不支持握手 v2 或协议不匹配）"},
      {"denied", false, ack_bytes(1, false, false, std::nullopt), "握手 v2 被拒：PERM_DENIED"},
      {"unknown status", false, ack_bytes(9, false, false, std::nullopt), "握手 v2 被拒：UNKNOWN"},
      {"reason", false, ack_bytes(3, true, true, "设备忙"), "握手 v2 被拒：设备忙"},
      {"no key", false, ack_bytes(0, false, false, std::nullopt),
       "HelloV2Ack 成功但缺少被控端公钥"},
      {"no nonce", false, ack_bytes(0, true, false, std::nullopt),
       "HelloV2Ack 成功但缺少挑战 nonce"},
      {"short ack", false, raw_frame(FrameType::HelloV2Ack, {0, 1, 2}), "载荷截断: raw"},
      {"closed before ack", false, {}, "IO 错误: early eof"},
      {"auth failed", true, done_bytes(1, "访问码错误"), "握手 v2 认证失败：访问码错误"},
      {"auth error", true, done_bytes(4, std::nullopt), "握手 v2 认证失败：ERROR"},
      {"done trailing", true, raw_frame(FrameType::HelloV2Done, {0, 0, 0}),
       "载荷非法: HelloV2Done 载荷有多余字节"},
      {"done one byte", true, raw_frame(FrameType::HelloV2Done, {0}), "载荷截断: u8"},
      {"ack for done", true, ack_bytes(0, true, true, std::nullopt),
       "期望 HelloV2Done，收到 HelloV2Ack"},
      {"closed before done", true, {}, "IO 错误: early eof"},
      {"hostile reason", false, ack_bytes(1, false, false, hostile), "握手 v2 被拒：" + shown},
      {"hostile auth reason", true, done_bytes(1, hostile), "握手 v2 认证失败：" + shown},
  };
  // A key that makes the shared secret all zeros: no proof is sent, the link closes.
  for (const auto& [name, key] : testsupport::low_order_keys()) {
    // Each low-order key is sent in an otherwise complete accepting ack.
    rows.push_back({name, false, ack_with_key(key), "HelloV2Ack 的被控端公钥无效"});
  }
  rt::Runtime rt({.worker_threads = 2});
  for (const Row& row : rows) {
    Listener listener(rt.executor());
    auto dial = rt.spawn(connect_direct(listener.endpoint(), kCode, kDevice));
    HostPeer host(rt.block_on(listener.accept()));
    // Rows answered in place of the done first need the host to acknowledge and to verify the
    // proof. Other rows only read the hello.
    if (row.after_proof) {
      ASSERT_TRUE(rt.block_on(host.ack_hello(77))) << row.name;
      ASSERT_TRUE(
          rt.block_on(host.check_proof(crypto::key_from_text(kCode), crypto::kDirectV2Label)))
          << row.name;
    } else {
      ASSERT_TRUE(rt.block_on(host.read())) << row.name;
    }
    // An empty answer makes the host close instead of write, so the controller meets an early end
    // of stream.
    if (row.answer.empty()) {
      host.close();
    } else {
      ASSERT_TRUE(rt.block_on(host.write_raw(row.answer))) << row.name;
    }
    auto link = rt.block_on(dial.join());
    ASSERT_TRUE(link);
    ASSERT_FALSE(*link) << row.name;
    EXPECT_EQ(link->error().display(), row.error) << row.name;
    // Only the low-order-key rows check the full chain, whose cause is the crypto layer's
    // low-order-key error.
    if (row.error == "HelloV2Ack 的被控端公钥无效") {
      EXPECT_EQ(link->error().chain(),
                row.error + ": " + crypto::CryptoError::low_order_key().display());
    }
    // When the host wrote an answer, the controller must close the connection itself, and the host
    // sees end of stream. Rows where the host closed first skip this.
    if (!row.answer.empty()) {
      EXPECT_TRUE(rt.block_on(host.reads_eof())) << row.name;
    }
  }
}

TEST(HelloV2Test, SilentHostRunsIntoTheAnswerWait) {
  // The default wait is 5 s. A 200 ms wait keeps the test short, and the time bounds below show
  // the shortened value was used.
  EXPECT_EQ(HandshakeTiming{}.answer_wait, 5s);
  const HandshakeTiming shortened{.answer_wait = 200ms};
  rt::Runtime rt({.worker_threads = 2});
  // Both waits are checked: the wait for the ack after the hello, and the wait for the done after
  // the proof.
  for (const bool after_proof : {false, true}) {
    Listener listener(rt.executor());
    const auto start = std::chrono::steady_clock::now();
    auto dial = rt.spawn(dial_direct(listener.endpoint(), kCode, std::nullopt, kDevice, shortened));
    HostPeer host(rt.block_on(listener.accept()));
    if (after_proof) {
      ASSERT_TRUE(rt.block_on(host.ack_hello(3)));
      ASSERT_TRUE(
          rt.block_on(host.check_proof(crypto::key_from_text(kCode), crypto::kDirectV2Label)));
    } else {
      ASSERT_TRUE(rt.block_on(host.read()));
    }
    // The host stays silent; the controller gives up and closes.
    EXPECT_TRUE(rt.block_on(host.reads_eof())) << after_proof;
    auto link = rt.block_on(dial.join());
    // The time is measured from before the spawn, so it includes the connect and the host's steps
    // as well as the wait.
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(link);
    ASSERT_FALSE(*link);
    EXPECT_EQ(link->error().display(), "deadline has elapsed") << after_proof;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
  }
}

TEST(HelloV2Test, RefusedConnectGivesTheSystemsError) {
  rt::Runtime rt({.worker_threads = 2});
  // Binding a listener and then dropping it leaves a local port with nobody listening, so the
  // connect below is refused.
  asio::ip::tcp::endpoint closed;
  {
    Listener listener(rt.executor());
    closed = listener.endpoint();
  }
  auto link = rt.block_on(connect_direct(closed, kCode, kDevice));
  ASSERT_FALSE(link);
  // The displayed error is the system's own text for ECONNREFUSED, not a wrapped message.
  EXPECT_EQ(link.error().display(),
            std::error_code(ECONNREFUSED, std::system_category()).message());
}

}  // namespace
}  // namespace ov::controller
