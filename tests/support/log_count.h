#pragma once
// Counting captured log lines, for tests that check how often something was logged.

#include <cstddef>
#include <string>
#include <string_view>

#include "log/testing.h"

namespace ov::testsupport {

/// How many lines captured so far contain `fragment`.
inline std::size_t count_containing(const log::testing::Capture& capture,
                                    std::string_view fragment) {
  std::size_t n = 0;
  for (const auto& text : capture.texts()) n += text.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace ov::testsupport
