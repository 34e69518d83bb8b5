/*
 * Tests for is_connection_refused, which decides whether a failure means the peer actively refused
 * the connection. It accepts a TransportError, an IoError, a bare std::error_code, an Error chain
 * or an Elapsed value. Codes match ECONNREFUSED or the Windows value 10061. Error chains fall back
 * to matching known refusal texts anywhere in the chain.
 */
#include "host/gateway/connection_refused.h"

#include <gtest/gtest.h>

#include "runtime/elapsed.h"
#include "transport/transport_error.h"

namespace ov::host {
namespace {

using transport::IoError;
using transport::TransportError;

// A timeout code and an empty error_code both count as not refused.
TEST(ConnectionRefusedTest, RecognisesTheCodeAnywhereInTheChain) {
  const TransportError refused(IoError(std::make_error_code(std::errc::connection_refused)));
  EXPECT_TRUE(is_connection_refused(refused));
  // The value 10061 in the system category is taken as refused, whatever the local platform's own
  // code is.
  EXPECT_TRUE(is_connection_refused(IoError(std::error_code(10061, std::system_category()))));
  EXPECT_TRUE(is_connection_refused(std::make_error_code(std::errc::connection_refused)));
  EXPECT_FALSE(is_connection_refused(std::make_error_code(std::errc::timed_out)));
  EXPECT_FALSE(is_connection_refused(std::error_code()));
}

// The refusal text can sit at any depth: in the first row it is under one context, in the third
// under two. The localized Windows wording also matches. Timeouts and resets do not.
TEST(ConnectionRefusedTest, FallsBackToTheTextOfTheWholeChain) {
  struct Row {
    Error error;
    bool refused;
  };
  const Row rows[] = {
      {Error("Connection refused (os error 111)").context("连接网关失败"), true},
      {Error("由于目标计算机积极拒绝，无法连接。"), true},
      {Error("os error 10061").context("a").context("b"), true},
      {Error("deadline has elapsed"), false},
      {Error("connection reset by peer"), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_connection_refused(row.error), row.refused) << row.error.chain();
  }
  // A timeout value is not a refusal.
  EXPECT_FALSE(is_connection_refused(rt::Elapsed{}));
}

}  // namespace
}  // namespace ov::host
