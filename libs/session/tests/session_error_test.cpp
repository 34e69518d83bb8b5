/*
 * Checks how SessionError renders itself and what it keeps inside. Each row pins one error's
 * display, debug and pretty-debug texts, and whether it carries a cause. The tests after it check
 * error_chain output and the implicit conversions from FrameError and CryptoError.
 */
#include "session/session_error.h"

#include <gtest/gtest.h>

namespace ov::session {
namespace {

using crypto::CryptoError;
using protocol::FrameError;

TEST(SessionErrorTest, Texts) {
  struct Row {
    SessionError error;
    const char* display;
    const char* debug;
    const char* pretty;
    const ErrorBase* cause;  // nullptr: none; otherwise compared by display text
  };
  const FrameError truncated = FrameError::truncated("raw");
  const CryptoError decrypt = CryptoError::decrypt_failed();
  const CryptoError short_box = CryptoError::bad_ciphertext_len(10);
  // unknown_kind displays its code as two hex digits (0x99, 0x03) but debugs it in decimal (153,
  // 3). A wrapped error's display puts a prefix before the inner display, and its pretty debug
  // indents each nesting level by four spaces, with trailing commas.
  const Row rows[] = {
      {SessionError::unknown_kind(0x99), "未知消息类型: 0x99", "UnknownKind(153)",
       "UnknownKind(\n    153,\n)", nullptr},
      {SessionError::unknown_kind(3), "未知消息类型: 0x03", "UnknownKind(3)",
       "UnknownKind(\n    3,\n)", nullptr},
      {SessionError::bad_body("文档块过大"), "消息体非法: 文档块过大", "BadBody(\"文档块过大\")",
       "BadBody(\n    \"文档块过大\",\n)", nullptr},
      {truncated, "协议错误: 载荷截断: raw", "Proto(Truncated(\"raw\"))",
       "Proto(\n    Truncated(\n        \"raw\",\n    ),\n)", &truncated},
      {decrypt, "解密失败: 解密失败（密钥不匹配或数据被篡改）", "Crypto(DecryptFailed)",
       "Crypto(\n    DecryptFailed,\n)", &decrypt},
      {short_box, "解密失败: 密文长度非法: 10", "Crypto(BadCiphertextLen(10))",
       "Crypto(\n    BadCiphertextLen(\n        10,\n    ),\n)", &short_box},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.display(), row.display) << row.debug;
    EXPECT_EQ(row.error.debug(), row.debug);
    EXPECT_EQ(row.error.debug_pretty(), row.pretty) << row.debug;
    if (row.cause == nullptr) {
      EXPECT_EQ(row.error.cause(), nullptr) << row.debug;
    } else {
      ASSERT_NE(row.error.cause(), nullptr) << row.debug;
      // The cause is matched through its debug form, so the row's inner error and the one kept
      // inside the wrapper must render identically.
      EXPECT_EQ(row.error.cause()->debug(), row.cause->debug()) << row.debug;
      // Wrapping goes one level deep: the inner error carries no cause of its own.
      EXPECT_EQ(row.error.cause()->cause(), nullptr) << row.debug;
    }
  }
}

// The inner error stays the cause, but its text is in the wrapper's: a chain says it once.
TEST(SessionErrorTest, ChainSaysTheInnerTextOnce) {
  const SessionError error = CryptoError::decrypt_failed();
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->display(), "解密失败（密钥不匹配或数据被篡改）");
  // No " | " appears, so the chain stops at the wrapper's text instead of repeating the cause's.
  EXPECT_EQ(error_chain(error, " | "), "解密失败: 解密失败（密钥不匹配或数据被篡改）");
}

TEST(SessionErrorTest, ConversionsKeepTheInnerError) {
  const SessionError proto = FrameError::bad_payload("utf8");
  EXPECT_EQ(proto.kind(), SessionError::Kind::Proto);
  ASSERT_NE(proto.frame_error(), nullptr);
  EXPECT_EQ(*proto.frame_error(), FrameError::bad_payload("utf8"));
  const SessionError crypto = CryptoError::bad_ciphertext_len(3);
  EXPECT_EQ(crypto.kind(), SessionError::Kind::Crypto);
  EXPECT_EQ(crypto, SessionError(CryptoError::bad_ciphertext_len(3)));
  EXPECT_FALSE(crypto == SessionError(CryptoError::bad_ciphertext_len(4)));
}

}  // namespace
}  // namespace ov::session
