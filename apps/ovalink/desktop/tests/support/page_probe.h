#pragma once
// Asks the real program where something its windows show lies on the screen: an element of a
// page (by CSS selector) or a button of the engine's own dialogs (by label), answered by the
// probe module the program loads as a GTK module (page_probe_module.cpp). A window test clicks
// what it finds here, never a fixed spot: fonts move every element. Header-only.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/child_process.h"

namespace ov::desktop::testing {

/// Where something shown lies, in root-window pixels, and what it holds.
struct ShownBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::string text;
  bool enabled = false;
  /// A click at its centre reaches it (nothing lies over it, it has a size).
  bool reachable = false;
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

class PageProbe {
 public:
  /// The probe answers on a socket at `socket` (a path short enough for a Unix address).
  explicit PageProbe(std::filesystem::path socket) : socket_(std::move(socket)) {}

  /// Makes a program started with `env` load the probe.
  void equip(testsupport::Env& env) const {
    env["GTK_MODULES"] = std::string(OV_PAGE_PROBE_MODULE);
    env["OV_PAGE_PROBE"] = socket_.string();
  }

  /// The element `selector` matches first on `window`'s page; none when there is none, the
  /// window is not there yet or the page does not answer in time (a dialog of the engine
  /// holds it, or it is still loading).
  std::optional<ShownBox> element(const std::string& window, const std::string& selector) const {
    return ask(nlohmann::json{{"window", window}, {"element", selector}});
  }

  /// The shown button labelled `label` (mnemonic marks left out) of `window`, a dialog of the
  /// engine's among them; none when there is none.
  std::optional<ShownBox> button(const std::string& window, const std::string& label) const {
    return ask(nlohmann::json{{"window", window}, {"button", label}});
  }

 private:
  /// How long one answer may take: a page busy on a loaded machine answers late.
  static constexpr auto kAnswerWait = std::chrono::seconds(10);

  std::optional<ShownBox> ask(const nlohmann::json& request) const {
    // A connection per question: a late answer to an abandoned one cannot be taken for the
    // next one's.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const auto answer = ask_on(fd, request);
    ::close(fd);
    if (!answer || !answer->is_object() || !answer->contains("width")) return std::nullopt;
    const auto& a = *answer;
    return ShownBox{static_cast<int>(a.value("x", 0.0)),
                    static_cast<int>(a.value("y", 0.0)),
                    static_cast<int>(a.value("width", 0.0)),
                    static_cast<int>(a.value("height", 0.0)),
                    a.value("text", std::string()),
                    a.value("enabled", false),
                    a.value("reachable", false)};
  }

  std::optional<nlohmann::json> ask_on(int fd, const nlohmann::json& request) const {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    if (path.size() >= sizeof at.sun_path) return std::nullopt;
    std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return std::nullopt;
    const std::string line = request.dump() + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return std::nullopt;
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    while (got.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    auto answer = nlohmann::json::parse(got.substr(0, got.find('\n')), nullptr, false);
    if (answer.is_discarded()) return std::nullopt;
    return answer;
  }

  std::filesystem::path socket_;
};

}  // namespace ov::desktop::testing
