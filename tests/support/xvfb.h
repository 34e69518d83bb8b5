#pragma once
// A private virtual X screen for tests and benchmarks. Xvfb picks a free display number itself
// (-displayfd) and writes it once it accepts connections, so no polling is needed.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace ov::testing {

class Xvfb {
 public:
  Xvfb(std::uint32_t width, std::uint32_t height) {
    // Two servers starting at once may pick the same number: the loser ends at once ("server
    // already running"), and a second try picks another.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (start(width, height)) return;
    }
    throw std::runtime_error("Xvfb did not start");
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() {
    stop();
    if (saved_display_) {
      if (had_display_) {
        ::setenv("DISPLAY", saved_display_->c_str(), 1);
      } else {
        ::unsetenv("DISPLAY");
      }
    }
  }

  /// ":N", ready for DISPLAY.
  const std::string& display() const { return display_; }
  /// Points DISPLAY at this screen for the code under test; the destructor puts the old
  /// value back (stop() does not, so a lost server is not replaced by another display).
  void use() {
    if (!saved_display_) {
      const char* old = std::getenv("DISPLAY");
      saved_display_ = std::string(old ? old : "");
      had_display_ = old != nullptr;
    }
    ::setenv("DISPLAY", display_.c_str(), 1);
  }

  /// Ends the server and reaps it; idempotent.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Another test's server may take the freed number at once: code that reconnects must
    // find no server, so DISPLAY moves to a number far above any a server picks itself.
    if (const char* now = std::getenv("DISPLAY"); now != nullptr && display_ == now)
      ::setenv("DISPLAY", ":65000", 1);
  }

 private:
  /// Starts a server and reads its display number; false (nothing left running) when it ends
  /// or says nothing within 10 s.
  bool start(std::uint32_t width, std::uint32_t height) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      // -noreset: Xvfb would otherwise reset whenever its last client disconnects.
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-noreset",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    pollfd pfd{fds[0], POLLIN, 0};
    while (::poll(&pfd, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
      number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      return false;
    }
    display_ = ":" + number;
    return true;
  }

  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> saved_display_;  // the DISPLAY before use(), once it was called
  bool had_display_ = false;
};

/// Fills a rectangle of `display`'s root window with 0xRRGGBB and returns once the server
/// has drawn it (one round trip). False when the display cannot be reached.
inline bool fill_root(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t w,
                      std::uint16_t h, std::uint32_t rgb) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t rect{x, y, w, h};
  xcb_poly_fill_rectangle(c, screen->root, gc, 1, &rect);
  xcb_free_gc(c, gc);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip
  xcb_disconnect(c);
  return true;
}

}  // namespace ov::testing
