/*
 * Runs the XTest back end against a private Xvfb server. One test moves the pointer to the
 * top-left pixel, one near the centre and the bottom-right pixel, and reads each position back
 * over a separate XCB connection. The other test points DISPLAY at a display number with no server
 * and expects the connection-failure text.
 */
#include "input/input_backend.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "tests/support/eventually.h"
#include "tests/support/xvfb.h"

namespace ov::input {
namespace {

/// The pointer's root position as the server reports it.
std::pair<int, int> pointer_of(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
  std::pair<int, int> at{-1, -1};
  // A failed query leaves (-1, -1), which matches no expected pixel.
  if (reply) at = {reply->root_x, reply->root_y};
  std::free(reply);
  xcb_disconnect(c);
  return at;
}

TEST(XTestBackendTest, MovesThePointerToTheExactPixel) {
  testing::Xvfb xvfb(640, 480);
  xvfb.use();
  auto backend = make_xtest_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error();
  EXPECT_EQ((*backend)->screen_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
  for (const auto& [x, y] : {std::pair{0, 0}, {319, 239}, {639, 479}}) {
    ASSERT_TRUE((*backend)->move_to(x, y));
    // move_to only flushes the request, and the server may apply it after a first query, so the
    // check is wrapped in testsupport::eventually.
    EXPECT_TRUE(testsupport::eventually([&] {
      return pointer_of(xvfb.display()) == std::pair{x, y};
    })) << x
        << "," << y;
  }
  EXPECT_TRUE((*backend)->healthy());
}

TEST(XTestBackendTest, FailsClearlyWithoutADisplay) {
  testing::Xvfb xvfb(64, 64);
  xvfb.use();
  ::setenv("DISPLAY", ":65000", 1);  // nothing listens there; the destructor restores DISPLAY
  auto backend = make_xtest_backend();
  ASSERT_FALSE(backend.has_value());
  EXPECT_NE(backend.error().find("无法连接 X 显示"), std::string::npos);
}

}  // namespace
}  // namespace ov::input
