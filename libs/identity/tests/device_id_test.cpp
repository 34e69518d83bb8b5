/*
 * Tables parse_device_id results: accepted texts with the number each gives, and refused texts
 * with their exact display text. Every refusal must be Fault::Peer.
 */
#include "identity/device_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ov::identity {
namespace {

constexpr const char* kEmpty = "设备 ID 不能为空";

// Expected refusal text. It embeds the input with surrounding spaces trimmed, as the "  42x-1A "
// row shows.
std::string invalid(std::string_view shown) {
  return "设备 ID 非法：" + std::string(shown) + "（应为数字或 数字-指纹，如 42-1A2B3C）";
}

TEST(DeviceIdTest, ParsesTypedIdentities) {
  struct Row {
    std::string text;
    std::optional<std::uint32_t> value;
    std::string error;
  };
  // Accepted forms: ASCII and Unicode spaces trimmed (but not zero-width space), one leading '+',
  // leading zeros and 0 itself. Anything after a '-' is ignored once the digits before it are
  // valid. The number must fit in 32 bits, so 4294967296 is refused.
  const Row rows[] = {
      {"42", 42, ""},
      {"  42\t", 42, ""},
      {"42-1A2B3C", 42, ""},
      {"42 - some words here", 42, ""},
      {" 42 -", 42, ""},
      {"42--", 42, ""},
      {"+42", 42, ""},
      {"007", 7, ""},
      {"0", 0, ""},
      {"4294967295", 4294967295u, ""},
      {"00000000004294967295", 4294967295u, ""},
      {"\u300042\u00A0", 42, ""},  // ideographic space, no-break space
      {"\u202842-x", 42, ""},      // line separator
      {"-42", std::nullopt, invalid("-42")},
      {"4294967296", std::nullopt, invalid("4294967296")},
      {"99999999999999999999999", std::nullopt, invalid("99999999999999999999999")},
      {"42x", std::nullopt, invalid("42x")},
      {"  42x-1A ", std::nullopt, invalid("42x-1A")},
      {"+", std::nullopt, invalid("+")},
      {"++42", std::nullopt, invalid("++42")},
      {"-", std::nullopt, invalid("-")},
      {"4 2", std::nullopt, invalid("4 2")},
      {"٤٢", std::nullopt, invalid("٤٢")},              // Arabic-Indic digits
      {"\u200B42", std::nullopt, invalid("\u200B42")},  // zero-width space is not space
      {std::string(1, '\xFF') + "42", std::nullopt, invalid(std::string(1, '\xFF') + "42")},
      {"", std::nullopt, kEmpty},
      {"   \t\r\n", std::nullopt, kEmpty},
      {"\xE3\x80\x80", std::nullopt, kEmpty},
  };
  for (const auto& row : rows) {
    auto result = parse_device_id(row.text);
    if (row.value) {
      // result.error() is only streamed when the assertion fails, that is, when result holds an
      // error.
      ASSERT_TRUE(result) << "\"" << row.text << "\": " << result.error().display();
      EXPECT_EQ(*result, *row.value) << "\"" << row.text << "\"";
    } else {
      // Likewise *result is only evaluated when the assertion fails, which means result holds a
      // value.
      ASSERT_FALSE(result) << "\"" << row.text << "\" gave " << *result;
      EXPECT_EQ(result.error().display(), row.error) << "\"" << row.text << "\"";
      EXPECT_EQ(result.error().fault(), Fault::Peer);
    }
  }
}

}  // namespace
}  // namespace ov::identity
