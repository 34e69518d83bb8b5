/*
 * Builds and parses the text messages of the service starter's control connection ("CONTROL n",
 * "ANSWER n", "STATUS state accepted exit") and takes that connection from an inherited descriptor
 * named by an environment variable. Parsing splits on single spaces and accepts only decimal u32
 * fields, so any malformed message gives nullopt. service_control_from_environment checks that the
 * descriptor is an open SEQPACKET socket whose peer is root or this user before taking ownership
 * of it.
 */
#include "platform/service/service_control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <vector>

namespace ov::platform {
namespace {

// Splits on each single space and keeps empty words, so "A  1" gives "A", "", "1", and the empty
// word later fails number. A single trailing space adds no word: "A 1 " gives "A", "1".
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find(' ', at);
    out.push_back(text.substr(at, end == std::string_view::npos ? text.npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars refuses a sign, a leading space and overflow, and the whole text must be consumed.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Error not_from_starter(std::string reason) {
  return Error(fmt::format("{}（ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, os error 1063）",
                           std::move(reason)));
}

}  // namespace

std::string control_text(std::uint32_t code) { return fmt::format("CONTROL {}", code); }
std::string answer_text(std::uint32_t code) { return fmt::format("ANSWER {}", code); }
std::string status_text(const ServiceStatus& status) {
  return fmt::format("STATUS {} {} {}", static_cast<std::uint32_t>(status.state), status.accepted,
                     status.exit_code);
}

std::optional<ControlMessage> parse_control_message(std::string_view text) {
  const auto parts = words(text);
  if (parts.empty()) return std::nullopt;
  std::vector<std::uint32_t> values;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto value = number(parts[i]);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  ControlMessage message;
  // CONTROL and ANSWER take exactly one number: "CONTROL 1" gives Kind::Control with value 1,
  // while "CONTROL" or "CONTROL 1 2" gives nullopt.
  if ((parts[0] == "CONTROL" || parts[0] == "ANSWER") && values.size() == 1) {
    message.kind =
        parts[0] == "CONTROL" ? ControlMessage::Kind::Control : ControlMessage::Kind::Answer;
    message.value = values[0];
    return message;
  }
  // The state must be 1 to 7 before the cast to ServiceState: "STATUS 4 1 0" passes and "STATUS 0
  // 1 0" fails.
  if (parts[0] == "STATUS" && values.size() == 3 && values[0] >= 1 && values[0] <= 7) {
    message.kind = ControlMessage::Kind::Status;
    message.status = {static_cast<ServiceState>(values[0]), values[1], values[2]};
    return message;
  }
  return std::nullopt;
}

Result<UniqueFd> service_control_from_environment() {
  const char* named = std::getenv(std::string(kServiceControlFdVariable).c_str());
  if (named == nullptr) {
    return std::unexpected(not_from_starter("本进程不是由服务启动器启动的（没有控制连接）"));
  }
  const auto fd = number(named);
  int type = 0;
  socklen_t size = sizeof(type);
  // Numbers above 1024 are refused. F_GETFD checks that the descriptor is open and SO_TYPE that it
  // is a SEQPACKET socket, so an arbitrary number in the variable is not adopted.
  if (!fd || *fd > 1024 || ::fcntl(static_cast<int>(*fd), F_GETFD) < 0 ||
      ::getsockopt(static_cast<int>(*fd), SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
      type != SOCK_SEQPACKET) {
    return std::unexpected(not_from_starter(
        fmt::format("{}={} 不是服务启动器的控制连接", kServiceControlFdVariable, named)));
  }
  const int control = static_cast<int>(*fd);
  auto peer = peer_credentials(control);
  // A failed credential lookup is refused just like a peer that is neither root nor this effective
  // user.
  if (!peer || (peer->uid != 0 && peer->uid != ::geteuid())) {
    return std::unexpected(not_from_starter("控制连接的另一端不是 root 或本用户"));
  }
  ::fcntl(control, F_SETFD, FD_CLOEXEC);
  return UniqueFd(control);
}

}  // namespace ov::platform
