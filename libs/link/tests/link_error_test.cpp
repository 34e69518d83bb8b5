/*
 * Checks how link_error, deadline_error and peer_error turn each lower layer's error into a link
 * Error: which side the fault lands on, the message list kept from the outermost text to the
 * innermost cause, and the chain text built from it. Each table row carries a name, so a failing
 * expectation says which case broke.
 */
#include "link/link_error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "crypto/crypto_error.h"

namespace ov::link {
namespace {

TEST(LinkErrorTest, EachLayerSaysWhoFailedAndKeepsItsTexts) {
  const std::error_code refused = std::make_error_code(std::errc::connection_refused);
  // A transport error gives two messages, its wrapper's text over its cause's; a frame, session,
  // socket, deadline or peer error gives one.
  const struct Row {
    const char* name;
    Error error;
    Fault fault;
    std::vector<std::string> messages;
  } rows[] = {
      {"stream ended",
       link_error(transport::TransportError(transport::IoError::unexpected_eof())),
       Fault::System,
       {"IO 错误: early eof", "early eof"}},
      {"bad header",
       link_error(transport::TransportError(protocol::FrameError::truncated("raw"))),
       Fault::Peer,
       {"协议错误: 载荷截断: raw", "载荷截断: raw"}},
      {"payload", link_error(protocol::FrameError::truncated("u8")), Fault::Peer, {"载荷截断: u8"}},
      {"sealed message",
       link_error(session::SessionError::unknown_kind(99)),
       Fault::Peer,
       {session::SessionError::unknown_kind(99).display()}},
      {"socket call", link_error(refused), Fault::System, {refused.message()}},
      {"deadline", deadline_error(), Fault::System, {"deadline has elapsed"}},
      {"our text",
       peer_error("期望 HelloV2Done，收到 Heartbeat"),
       Fault::Peer,
       {"期望 HelloV2Done，收到 Heartbeat"}},
  };
  for (const Row& row : rows) {
    // Io errors and socket calls land on the system, while frame and session errors land on the
    // peer.
    EXPECT_EQ(row.error.fault(), row.fault) << row.name;
    EXPECT_EQ(row.error.messages(), row.messages) << row.name;
  }
}

// The lower layers' wrappers carry their cause's text in their own ("IO 错误: early eof"
// over "early eof"): a chain says each cause once, and every context above it still.
TEST(LinkErrorTest, AChainSaysEachCauseOnce) {
  const std::error_code pipe = std::make_error_code(std::errc::broken_pipe);
  const struct Row {
    const char* name;
    Error error;
    std::string chain;
  } rows[] = {
      {"stream ended", link_error(transport::TransportError(transport::IoError::unexpected_eof())),
       "IO 错误: early eof"},
      {"write accepted nothing",
       link_error(transport::TransportError(transport::IoError::write_zero())),
       "IO 错误: write zero"},
      {"system error", link_error(transport::TransportError(transport::IoError(pipe))),
       "IO 错误: " + pipe.message()},
      {"bad header", link_error(transport::TransportError(protocol::FrameError::bad_magic(0x5858))),
       "协议错误: magic 不匹配: 0x5858"},
      {"sealed box", link_error(session::SessionError(crypto::CryptoError::decrypt_failed())),
       "解密失败: 解密失败（密钥不匹配或数据被篡改）"},
      {"message body", link_error(session::SessionError(protocol::FrameError::truncated("u8"))),
       "协议错误: 载荷截断: u8"},
      {"socket call", link_error(pipe), pipe.message()},
      {"read in context",
       link_error(transport::TransportError(transport::IoError::unexpected_eof()))
           .context("直连读帧失败")
           .context("会话结束"),
       "会话结束: 直连读帧失败: IO 错误: early eof"},
      {"decrypt in context",
       link_error(session::SessionError(crypto::CryptoError::bad_ciphertext_len(10)))
           .context("Bridge 打不开"),
       "Bridge 打不开: 解密失败: 密文长度非法: 10"},
  };
  // The chain names each cause once: in the stream-ended row, the messages are the wrapper and
  // "early eof", but the chain is just the wrapper's text, and each context call puts one more
  // text in front of it.
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.chain(), row.chain) << row.name;
  }
  // The same over the lower layers' own errors, before any conversion.
  EXPECT_EQ(error_chain(transport::TransportError(transport::IoError::unexpected_eof())),
            "IO 错误: early eof");
  // error_chain gives the same text for the raw transport and session errors as for their
  // converted forms.
  EXPECT_EQ(error_chain(session::SessionError(crypto::CryptoError::decrypt_failed())),
            "解密失败: 解密失败（密钥不匹配或数据被篡改）");
}

TEST(LinkErrorTest, FaultOfATransportErrorFollowsItsKind) {
  // A broken pipe is an Io error and so the system's; a truncated frame header is the peer's.
  EXPECT_EQ(fault_of(transport::TransportError(
                transport::IoError(std::make_error_code(std::errc::broken_pipe)))),
            Fault::System);
  EXPECT_EQ(fault_of(transport::TransportError(protocol::FrameError::truncated("raw"))),
            Fault::Peer);
}

}  // namespace
}  // namespace ov::link
