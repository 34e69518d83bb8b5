/*
 * Checks that each status byte maps to its name, that unlisted codes such as 5, 7 and 255 read as
 * UNKNOWN, and that ack_refusal_text falls back to that name only when no message is supplied,
 * otherwise returning the message.
 */
#include "protocol/ack_status.h"

#include <gtest/gtest.h>

namespace ov::protocol {
namespace {

TEST(AckStatusTest, NamesAndReportedText) {
  struct Case {
    std::uint8_t status;
    const char* name;
  };
  const Case cases[] = {{1, "PERM_DENIED"}, {2, "OFFLINE"}, {3, "BUSY"},     {4, "ERROR"},
                        {5, "UNKNOWN"},     {7, "UNKNOWN"}, {255, "UNKNOWN"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ack_status_name(c.status), c.name) << int(c.status);
    EXPECT_EQ(ack_refusal_text(c.status, std::nullopt), c.name) << int(c.status);
    EXPECT_EQ(ack_refusal_text(c.status, "设备忙"), "设备忙") << int(c.status);
  }
  EXPECT_EQ(ack_status_name(status_byte(AckStatus::Busy)), "BUSY");
}

}  // namespace
}  // namespace ov::protocol
