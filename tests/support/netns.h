#pragma once
// Tests that need a private network namespace (unshare -n) skip where the machine allows
// none, except where OV_REQUIRE_NETNS=1 says it must work (scripts/test sets it): there a
// missing namespace fails the test, so it cannot pass unseen as a skip.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace ov::testsupport {

/// Whether OV_REQUIRE_NETNS=1 is set.
inline bool netns_required() {
  const char* value = std::getenv("OV_REQUIRE_NETNS");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace ov::testsupport

/// Ends the current test because no private network namespace can be had: a skip, or a
/// failure under OV_REQUIRE_NETNS=1. `reason` is streamed into the message.
#define OV_NETNS_UNAVAILABLE(reason)                       \
  do {                                                     \
    if (::ov::testsupport::netns_required()) {             \
      GTEST_FAIL() << "OV_REQUIRE_NETNS=1 but " << reason; \
    } else {                                               \
      GTEST_SKIP() << reason;                              \
    }                                                      \
  } while (0)
