/*
 * Checks that the gateway's logging setup reads its filter from OV_LOG. A bare level sets every
 * logger, name=level sets one logger, and an unknown level or unreadable text leaves the default
 * info.
 */
#include "gateway/cli/logging.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using testsupport::ScopedEnv;

TEST(GatewayLoggingTest, TheFilterComesFromOvLogAndFallsBackToInfo) {
  struct Row {
    const char* filter;
    spdlog::level::level_enum gateway;
    spdlog::level::level_enum store;
  };
  const Row rows[] = {
      {nullptr, spdlog::level::info, spdlog::level::info},
      {"ov_store=debug", spdlog::level::info, spdlog::level::debug},
      {"warn,ov_gateway=trace", spdlog::level::trace, spdlog::level::warn},
      {"ov_gateway=loud", spdlog::level::info, spdlog::level::info},
      {"\xff\xfe", spdlog::level::info, spdlog::level::info},
  };
  for (const Row& row : rows) {
    ScopedEnv env("OV_LOG", row.filter);
    init_gateway_logging();
    EXPECT_EQ(log::get("ov_gateway")->level(), row.gateway) << (row.filter ? row.filter : "-");
    EXPECT_EQ(log::get("ov_store")->level(), row.store) << (row.filter ? row.filter : "-");
  }
  // Loggers are process-wide, so the levels are set back to info for the tests that run after this
  // one.
  ScopedEnv env("OV_LOG", nullptr);
  init_gateway_logging();
}

}  // namespace
}  // namespace ov::gateway
