#include "link/link_error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace ov::link {
namespace {

TEST(LinkErrorTest, EachLayerSaysWhoFailedAndKeepsItsTexts) {
  const std::error_code refused = std::make_error_code(std::errc::connection_refused);
  const struct Row {
    const char* name;
    Error error;
    Fault fault;
    std::vector<std::string> messages;
  } rows[] = {
      {"stream ended",
       link_error(transport::TransportError(transport::IoError::unexpected_eof())),
       Fault::System,
       {"IO 错误: early eof", "early eof"}},
      {"bad header",
       link_error(transport::TransportError(protocol::FrameError::truncated("raw"))),
       Fault::Peer,
       {"协议错误: 载荷截断: raw", "载荷截断: raw"}},
      {"payload", link_error(protocol::FrameError::truncated("u8")), Fault::Peer, {"载荷截断: u8"}},
      {"sealed message",
       link_error(session::SessionError::unknown_kind(99)),
       Fault::Peer,
       {session::SessionError::unknown_kind(99).display()}},
      {"socket call", link_error(refused), Fault::System, {refused.message()}},
      {"deadline", deadline_error(), Fault::System, {"deadline has elapsed"}},
      {"our text",
       peer_error("期望 HelloV2Done，收到 Heartbeat"),
       Fault::Peer,
       {"期望 HelloV2Done，收到 Heartbeat"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.fault(), row.fault) << row.name;
    EXPECT_EQ(row.error.messages(), row.messages) << row.name;
  }
}

TEST(LinkErrorTest, FaultOfATransportErrorFollowsItsKind) {
  EXPECT_EQ(fault_of(transport::TransportError(
                transport::IoError(std::make_error_code(std::errc::broken_pipe)))),
            Fault::System);
  EXPECT_EQ(fault_of(transport::TransportError(protocol::FrameError::truncated("raw"))),
            Fault::Peer);
}

}  // namespace
}  // namespace ov::link
