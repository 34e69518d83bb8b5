/*
 * Implements `ovalink service`. `start` runs a registered service under a Starter; stop and
 * interrogate send controls to a running starter, and status reads the recorded state. Starter
 * refuses to start if something already answers on the service's control socket. Otherwise it
 * listens on that socket, spawns the program with one end of a socket pair as its control
 * descriptor, and polls the service line and the listener every 200 ms in serve. Controls from
 * clients whose uid passes the check are forwarded to the service. Each answer goes to the oldest
 * waiting client, and each reported status is written to the registry.
 */
#include "host/service/starter.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <optional>

#include "platform/process/broken_pipes.h"
#include "platform/process/process.h"
#include "platform/service/local_socket.h"
#include "platform/service/service_control.h"
#include "platform/service/service_registry.h"
#include "platform/service/service_state.h"

namespace ov::host {
namespace {

using platform::ControlMessage;
using platform::UniqueFd;

// How long send_service_control waits for the service's answer after sending a control.
constexpr auto kControlAnswerLimit = std::chrono::seconds(5);
// How long the starter waits for a connected client's request before dropping the client.
constexpr auto kStarterReadLimit = std::chrono::seconds(5);

// Set by the SIGTERM and SIGINT handler and read in serve's loop.
volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void on_stop_signal(int) { g_stop_signal = 1; }

void print_line(std::FILE* stream, const std::string& text) {
  std::fputs((text + "\n").c_str(), stream);
  std::fflush(stream);
}

/// Only root (or the starter's own user) may steer a service.
bool trusted_peer(int fd) {
  auto peer = platform::peer_credentials(fd);
  // Accepts root or this process's effective uid; a peer whose credentials cannot be read is
  // refused.
  return peer && (peer->uid == 0 || peer->uid == ::geteuid());
}

// Prints 0, used when no state could be read, and any number above 7 as unknown.
std::string state_name(std::uint32_t state) {
  switch (state) {
    case 1: return "stopped";
    case 2: return "start pending";
    case 3: return "stop pending";
    case 4: return "running";
    case 5: return "continue pending";
    case 6: return "pause pending";
    case 7: return "paused";
    default: return "unknown";
  }
}

/// The manager side of one running service.
class Starter {
 public:
  Starter(std::filesystem::path root, platform::ServiceEntry entry)
      : root_(std::move(root)), entry_(std::move(entry)) {}

  [[nodiscard]] Result<int> run() {
    const auto socket_path = platform::service_control_path(root_, entry_.name);
    // A successful connect means another starter already serves this name, so a second one is
    // refused before it listens on the same path.
    if (auto busy = platform::connect_local(socket_path); busy) {
      return std::unexpected(Error(fmt::format("服务已在运行：{}", entry_.name), Fault::Peer));
    }
    auto listener = platform::LocalListener::listen(socket_path);
    if (!listener) return std::unexpected(std::move(listener.error()));
    auto pair = platform::local_socket_pair();
    if (!pair) return std::unexpected(std::move(pair.error()));
    service_ = std::move(pair->first);

    platform::SpawnSpec spec;
    spec.program = entry_.program;
    spec.argv.push_back(entry_.program.string());
    spec.argv.insert(spec.argv.end(), entry_.arguments.begin(), entry_.arguments.end());
    spec.env[std::string(platform::kServiceControlFdVariable)] =
        std::to_string(platform::kServiceControlFd);
    spec.pass_fd = std::pair{pair->second.get(), platform::kServiceControlFd};
    record(platform::ServiceState::StartPending);
    auto pid = platform::spawn_process(spec);
    // Closes the parent's copy of the child's end, so the service line reads as ended once the
    // child's copies are gone.
    pair->second.reset();
    if (!pid) {
      record(platform::ServiceState::Stopped);
      return std::unexpected(std::move(pid.error()));
    }
    pid_ = *pid;
    serve(*listener);
    // If serve returned without reaping, for instance because the line ended or poll failed, the
    // starter waits up to a day for the exit and returns -1 if there is none.
    const int code =
        exit_code_ ? *exit_code_ : platform::reap_within(pid_, std::chrono::hours(24)).value_or(-1);
    record(platform::ServiceState::Stopped);
    return code;
  }

 private:
  void record(platform::ServiceState state) {
    (void)platform::write_service_state(root_, entry_.name, state);
  }

  /// Until the service process ends: its reports, controls from clients, stop signals.
  void serve(const platform::LocalListener& listener) {
    bool stop_forwarded = false;
    for (;;) {
      // The stop is forwarded once; later signals only set the same flag again.
      if (g_stop_signal != 0 && !stop_forwarded) {
        stop_forwarded = true;
        (void)platform::send_message(service_.get(),
                                     platform::control_text(platform::kControlStop));
      }
      std::vector<pollfd> fds{{service_.get(), POLLIN, 0}, {listener.fd(), POLLIN, 0}};
      // A signal that interrupts poll is not an error; the loop goes round and forwards the stop.
      if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) return;
      // A hang-up or error also goes through from_service, which then sees the line ended and
      // makes serve return.
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !from_service()) return;
      if ((fds[1].revents & POLLIN) != 0) take_client(listener);
      if ((exit_code_ = platform::reap_if_ended(pid_))) return;
    }
  }

  /// One message from the service; false when its line ended.
  bool from_service() {
    auto got = platform::receive_message(service_.get(), platform::kControlMessageMax,
                                         std::chrono::milliseconds(0));
    if (!got) return got.error().display() == "deadline has elapsed";
    if (got->ended) return false;
    const auto message = platform::parse_control_message(got->text);
    if (!message) return true;
    if (message->kind == ControlMessage::Kind::Status) {
      record(message->status.state);
    } else if (message->kind == ControlMessage::Kind::Answer && !waiting_.empty()) {
      (void)platform::send_message(waiting_.front().get(), platform::answer_text(message->value));
      waiting_.pop_front();
    }
    return true;
  }

  /// A client's control request, passed on; the client waits for the service's answer.
  void take_client(const platform::LocalListener& listener) {
    auto client = listener.accept_for(std::chrono::milliseconds(0));
    if (!client || !*client) return;
    UniqueFd fd = std::move(**client);
    // A client from another user is dropped by closing its descriptor without a reply.
    if (!trusted_peer(fd.get())) return;
    // While this read waits, up to kStarterReadLimit passes before the service line is looked at
    // again.
    auto request = platform::receive_message(fd.get(), platform::kControlMessageMax,
                                             std::chrono::milliseconds(kStarterReadLimit));
    if (!request || request->ended) return;
    const auto message = platform::parse_control_message(request->text);
    if (!message || message->kind != ControlMessage::Kind::Control) return;
    // Only a client whose control reached the service is queued; otherwise its descriptor closes
    // and it gets no answer.
    if (platform::send_message(service_.get(), platform::control_text(message->value))) {
      waiting_.push_back(std::move(fd));
    }
  }

  std::filesystem::path root_;
  platform::ServiceEntry entry_;
  UniqueFd service_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;  ///< once the service process was reaped
  std::deque<UniqueFd> waiting_;
};

[[nodiscard]] Result<platform::ServiceEntry> installed(const std::filesystem::path& root,
                                                       std::string_view name) {
  auto entry = platform::load_service(root, name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) {
    return std::unexpected(Error(fmt::format("指定的服务未安装：{}", name), Fault::Peer));
  }
  return std::move(**entry);
}

[[nodiscard]] Result<int> start(const std::filesystem::path& root, std::string_view name) {
  platform::ignore_broken_pipes();
  auto entry = installed(root, name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // sa_flags stays zero, so without SA_RESTART a signal interrupts poll with EINTR, which serve
  // treats as a normal wake-up.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  Starter starter(root, std::move(*entry));
  return starter.run();
}

[[nodiscard]] Result<int> control(const std::filesystem::path& root, std::string_view name,
                                  std::uint32_t code) {
  auto answer = send_service_control(root, name, code);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Read after the answer, so it shows whatever the service last reported by then.
  const auto state = platform::query_service_state(root, name);
  print_line(stdout, fmt::format("{}: control {} answered {}, state {}", name, code, *answer,
                                 state_name(state.value_or(0))));
  // Any nonzero answer, such as the handler's not-implemented code, gives exit code 1.
  return *answer == 0 ? 0 : 1;
}

[[nodiscard]] Result<int> status(const std::filesystem::path& root, std::string_view name) {
  auto entry = installed(root, name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const auto state = platform::query_service_state(root, name);
  print_line(stdout,
             fmt::format("{}: {} ({})", name, state_name(state.value_or(0)), state.value_or(0)));
  return 0;
}

constexpr const char* kStarterUsage =
    "用法：ovalink service start|stop|interrogate|status [服务名，默认 ov-host]";

}  // namespace

Result<std::uint32_t> send_service_control(const std::filesystem::path& root, std::string_view name,
                                           std::uint32_t code) {
  auto socket = platform::connect_local(platform::service_control_path(root, name));
  if (!socket) return std::unexpected(std::move(socket.error()).context("服务未运行"));
  // The starter side is checked too, so a control is sent only to a starter run by root or this
  // user.
  if (!trusted_peer(socket->get())) {
    return std::unexpected(Error("服务启动器不属于 root，未发送控制", Fault::Peer));
  }
  if (auto sent = platform::send_message(socket->get(), platform::control_text(code)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  auto reply = platform::receive_message(socket->get(), platform::kControlMessageMax,
                                         std::chrono::milliseconds(kControlAnswerLimit));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A closed connection and a reply that does not parse both count as no answer.
  const auto message = reply->ended ? std::nullopt : platform::parse_control_message(reply->text);
  if (!message || message->kind != ControlMessage::Kind::Answer) {
    return std::unexpected(Error("服务没有应答控制请求"));
  }
  return message->value;
}

int service_starter_main(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) {
    print_line(stderr, kStarterUsage);
    return 2;
  }
  const std::string& verb = args[1];
  // Without a name, the host's own service name is used.
  const std::string name = args.size() == 3 ? args[2] : std::string(platform::kHostServiceName);
  const auto root = platform::service_registry_root();
  Result<int> outcome = std::unexpected(Error(""));
  if (verb == "start") {
    outcome = start(root, name);
  } else if (verb == "stop") {
    outcome = control(root, name, platform::kControlStop);
  } else if (verb == "interrogate") {
    outcome = control(root, name, platform::kControlInterrogate);
  } else if (verb == "status") {
    outcome = status(root, name);
  } else {
    print_line(stderr, kStarterUsage);
    return 2;
  }
  // `start` passes the service's exit code through, and control gives 0 or 1; any error is printed
  // after the prefix and gives 1.
  if (outcome) return *outcome;
  print_line(stderr, "错误：" + outcome.error().chain(": "));
  return 1;
}

}  // namespace ov::host
