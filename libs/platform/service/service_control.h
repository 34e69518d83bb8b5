#pragma once
// The line between the service starter (the manager) and the service process it starts: a
// connected message socket the starter hands to the child as a descriptor named in
// OV_SERVICE_CONTROL_FD. The starter sends controls ("CONTROL n"), the service answers each
// ("ANSWER n") and reports its status whenever it changes ("STATUS state accepted exit").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/service/local_socket.h"
#include "platform/service/service_registry.h"

namespace ov::platform {

/// The variable naming the control descriptor in the service process.
inline constexpr std::string_view kServiceControlFdVariable = "OV_SERVICE_CONTROL_FD";
/// The descriptor number the starter gives the control socket in the child.
inline constexpr int kServiceControlFd = 3;

/// Control codes.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
/// Accepted-controls bit for stop.
inline constexpr std::uint32_t kAcceptStop = 1;
/// The answer to a control the service does not handle.
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

/// A status report.
struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t accepted = 0;
  std::uint32_t exit_code = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

/// One message on the line.
struct ControlMessage {
  enum class Kind { Control, Answer, Status };
  Kind kind = Kind::Control;
  /// The control code (Control) or the answer (Answer).
  std::uint32_t value = 0;
  ServiceStatus status;  ///< Status only
};

std::string control_text(std::uint32_t code);
std::string answer_text(std::uint32_t code);
std::string status_text(const ServiceStatus& status);
/// Parses one message; nullopt for anything else (unknown word, bad numbers, extra text, a
/// state outside 1-7).
std::optional<ControlMessage> parse_control_message(std::string_view text);

/// The largest message on the line.
inline constexpr std::size_t kControlMessageMax = 128;

/// The service side of the line: the descriptor that the starter passed, checked to be a
/// connected message socket whose other end is root or this user. It is made
/// close-on-exec, so processes the service starts do not inherit it. Errors: not started
/// by a starter (no variable), or a variable that names no such socket.
[[nodiscard]] Result<UniqueFd> service_control_from_environment();

}  // namespace ov::platform
