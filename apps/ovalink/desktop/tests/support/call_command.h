#pragma once
// Calling a command through the dispatcher as a page does, and waiting for its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "desktop/app/dispatcher.h"

namespace ov::desktop::testing {

/// Dispatches `name` with `args` from `window` and waits up to `limit` for the answer
/// (a test failure when the name is not handled or no answer comes).
inline CommandResult call_command(CommandTable& table, std::string name, Json args,
                                  std::string window = "main",
                                  std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto answer = promise->get_future();
  CommandCall call{std::move(name), std::move(args), std::move(window),
                   [promise](CommandResult result) { promise->set_value(std::move(result)); }};
  EXPECT_TRUE(table.invoke_dispatch(call)) << call.name;
  if (answer.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within the limit";
    return std::unexpected(std::string("no answer"));
  }
  return answer.get();
}

}  // namespace ov::desktop::testing
