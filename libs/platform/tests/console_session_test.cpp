/*
 * Rewrites one session file under a single provider, so each active() call reads the file as it is
 * now. An id plus a ":N" or ":N.M" display gives a session, and xauthority is optional. CRLF line
 * ends and any key order are accepted. A missing key, an out-of-range id or any other display
 * gives none.
 */
#include "platform/service/console_session.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/scoped_state.h"

namespace ov::platform {
namespace {

TEST(ConsoleSessionTest, TheFileNamesTheSessionOrNone) {
  testsupport::ScratchDir dir;
  const auto path = dir.path() / "session";
  auto provider = file_session_provider(path);
  EXPECT_FALSE(provider->active()) << "no file";
  struct Row {
    const char* text;
    std::optional<ConsoleSession> session;
  };
  const Row rows[] = {
      {"id=2\ndisplay=:5\n", ConsoleSession{2, ":5", std::nullopt}},
      {"display=:5.0\r\nid=7\r\nxauthority=/run/x/auth\r\n",
       ConsoleSession{7, ":5.0", "/run/x/auth"}},
      {"id=2\n", std::nullopt},
      {"display=:5\n", std::nullopt},
      {"id=4294967295\ndisplay=:5\n", std::nullopt},
      {"id=-1\ndisplay=:5\n", std::nullopt},
      {"id=2\ndisplay=5\n", std::nullopt},
      {"id=2\ndisplay=:5;rm\n", std::nullopt},
      {"id=2\ndisplay=host:5\n", std::nullopt},
  };
  for (const Row& row : rows) {
    std::ofstream(path) << row.text;
    EXPECT_EQ(provider->active(), row.session) << row.text;
  }
}

}  // namespace
}  // namespace ov::platform
