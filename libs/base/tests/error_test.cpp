#include "base/error.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(ErrorTest, ContextWrapsOutermostFirst) {
  Error inner("连接被拒", Fault::Peer);
  Error outer = inner.context("连接 42 失败").context("会话启动失败");
  EXPECT_EQ(outer.display(), "会话启动失败");
  EXPECT_EQ(outer.chain(), "会话启动失败: 连接 42 失败: 连接被拒");
  EXPECT_EQ(outer.messages().size(), 3u);
  EXPECT_EQ(outer.fault(), Fault::Peer);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->display(), "连接 42 失败");
}

TEST(ErrorTest, DebugTupleForms) {
  EXPECT_EQ(debug_tuple("Truncated", {debug_str("raw")}, false), "Truncated(\"raw\")");
  EXPECT_EQ(debug_tuple("DecryptFailed", {}, false), "DecryptFailed");
  EXPECT_EQ(debug_tuple("Truncated", {debug_str("raw")}, true), "Truncated(\n    \"raw\",\n)");
  EXPECT_EQ(debug_tuple("LengthMismatch", {debug_num(18), debug_num(20)}, false),
            "LengthMismatch(18, 20)");
}

TEST(ErrorTest, NestedPrettyDebugIndentsEachLevel) {
  Error inner("a");
  Error outer = inner.context("b");
  EXPECT_EQ(outer.debug_pretty(), "Error(\n    \"b\",\n    Error(\n        \"a\",\n    ),\n)");
}

}  // namespace
}  // namespace ov
