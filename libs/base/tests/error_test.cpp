#include "base/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

/// A wrapper in the manner of the fixed error types: its text carries its cause's.
class Wrapper final : public ErrorBase {
 public:
  Wrapper(std::string lead, const ErrorBase& inner) : lead_(std::move(lead)), inner_(inner) {}
  std::string display() const override { return lead_ + inner_.display(); }
  std::string debug() const override { return "Wrapper"; }
  std::string debug_pretty() const override { return "Wrapper"; }
  const ErrorBase* cause() const override { return &inner_; }

 private:
  std::string lead_;
  const ErrorBase& inner_;
};

// A cause is left out of a chain only where its wrapper's text already ends with it, after a
// separator: each text is said once, and no level that says something of its own is lost.
TEST(ErrorTest, AChainSaysACauseItsWrapperAlreadySaysOnce) {
  const Error eof("early eof");
  const Wrapper io("IO 错误: ", eof);
  const Wrapper twice("读帧失败: ", io);
  const Wrapper wide("连接断开：", eof);
  const Error failed("失败");
  const struct Row {
    const char* name;
    std::string chain;
    std::string expected;
  } rows[] = {
      {"wrapper", error_chain(io), "IO 错误: early eof"},
      {"wrapper of a wrapper", error_chain(twice), "读帧失败: IO 错误: early eof"},
      {"full-width colon", error_chain(wide), "连接断开：early eof"},
      {"context above", Error::from(io).context("直连会话结束").chain(),
       "直连会话结束: IO 错误: early eof"},
      {"same text twice", Error("early eof").context("early eof").chain(), "early eof"},
      {"a text that merely ends alike", failed.context("读取失败").chain(), "读取失败: 失败"},
      {"a context after its cause", eof.context("early eof，已重试").chain(),
       "early eof，已重试: early eof"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.chain, row.expected) << row.name;
  // The levels themselves stay as they are.
  EXPECT_EQ(Error::from(io).messages(),
            (std::vector<std::string>{"IO 错误: early eof", "early eof"}));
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
