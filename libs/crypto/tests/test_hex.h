/*
 * Helpers that turn hex text or a start byte into test inputs; text that is bad or the wrong size
 * marks the test failed but still yields a value.
 */
#pragma once
// Hex literals for known-answer tests.

#include <gtest/gtest.h>

#include <string_view>

#include "base/bytes.h"
#include "crypto/hash.h"

namespace ov::crypto::testing {

inline Bytes hex(std::string_view text) {
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes) << text;
  return bytes ? *bytes : Bytes{};
}

inline Bytes32 hex32(std::string_view text) {
  Bytes bytes = hex(text);
  Bytes32 out{};
  EXPECT_EQ(bytes.size(), 32u) << text;
  // Short input leaves the rest zero, and longer input is cut at 32 bytes.
  std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), out.begin());
  return out;
}

inline Bytes32 iota32(std::uint8_t first) {
  Bytes32 out;
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

}  // namespace ov::crypto::testing
