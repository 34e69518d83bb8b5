/*
 * Checks TransportError's text forms and conversions. Each Io and Proto sample must give the
 * expected display, one-line debug and pretty debug texts, and a cause one level deep whose own
 * cause is null. The implicit constructors must keep the inner error reachable through kind(),
 * io() and proto(). Only an Io cancellation counts as cancelled.
 */
#include "transport/transport_error.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace ov::transport {
namespace {

using protocol::FrameError;

TEST(TransportErrorTest, TextsDebugFormsAndCause) {
  const auto reset = std::make_error_code(std::errc::connection_reset);
  // The reset message comes from the platform, so the expected texts are built from it rather than
  // written out.
  const std::string reset_text = reset.message();
  struct Case {
    TransportError error;
    std::string display;
    std::string debug;
    std::string pretty;
    std::string cause;
  };
  const Case cases[] = {
      {IoError::unexpected_eof(), "IO 错误: early eof", "Io(UnexpectedEof)",
       "Io(\n    UnexpectedEof,\n)", "early eof"},
      {IoError::write_zero(), "IO 错误: write zero", "Io(WriteZero)", "Io(\n    WriteZero,\n)",
       "write zero"},
      {IoError(reset), "IO 错误: " + reset_text,
       fmt::format("Io(Other(\"generic\", {}, \"{}\"))", reset.value(), reset_text),
       fmt::format("Io(\n    Other(\n        \"generic\",\n        {},\n        \"{}\",\n    ),\n)",
                   reset.value(), reset_text),
       reset_text},
      {FrameError::truncated("raw"), "协议错误: 载荷截断: raw", "Proto(Truncated(\"raw\"))",
       "Proto(\n    Truncated(\n        \"raw\",\n    ),\n)", "载荷截断: raw"},
      {FrameError::payload_too_large(5242880, 4194304), "协议错误: 载荷超限: 5242880 > 4194304",
       "Proto(PayloadTooLarge(5242880, 4194304))",
       "Proto(\n    PayloadTooLarge(\n        5242880,\n        4194304,\n    ),\n)",
       "载荷超限: 5242880 > 4194304"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug) << c.debug;
    EXPECT_EQ(c.error.debug_pretty(), c.pretty) << c.debug;
    ASSERT_NE(c.error.cause(), nullptr) << c.debug;
    EXPECT_EQ(c.error.cause()->display(), c.cause) << c.debug;
    // The chain is one level deep: the inner IoError or FrameError has no cause of its own.
    EXPECT_EQ(c.error.cause()->cause(), nullptr) << c.debug;
  }
}

TEST(TransportErrorTest, ConversionsKeepTheInnerError) {
  TransportError proto = FrameError::bad_magic(0x564F);
  EXPECT_EQ(proto.kind(), TransportError::Kind::Proto);
  ASSERT_NE(proto.proto(), nullptr);
  EXPECT_EQ(*proto.proto(), FrameError::bad_magic(0x564F));
  EXPECT_EQ(proto.io(), nullptr);
  // The inner error stays the cause, but a chain says its text once: the wrapper's has it.
  ASSERT_NE(proto.cause(), nullptr);
  EXPECT_EQ(proto.cause()->display(), "magic 不匹配: 0x564f");
  EXPECT_EQ(error_chain(proto), "协议错误: magic 不匹配: 0x564f");

  TransportError io = IoError(std::make_error_code(std::errc::operation_canceled));
  EXPECT_EQ(io.kind(), TransportError::Kind::Io);
  EXPECT_TRUE(io.is_cancelled());
  // An Io error that is not a cancellation, such as early eof, does not count as cancelled.
  EXPECT_FALSE(TransportError(IoError::unexpected_eof()).is_cancelled());
}

}  // namespace
}  // namespace ov::transport
