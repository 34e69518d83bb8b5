/*
 * Runs the host as a service over a control descriptor that the starter passes in. run_as_service
 * keeps the config and notice in process-wide cells, starts service_main on a new thread, and runs
 * the dispatch loop on the calling thread over the same descriptor. service_main publishes a
 * shared stop flag in the cells, reports Running and starts the session launcher. dispatch passes
 * each control to service_control_handler once that flag exists, and sets the flag itself when the
 * starter's line closes. service_main polls the flag, then reports StopPending, joins the launcher
 * and reports Stopped, which lets dispatch end.
 */
#include "host/service/service_run.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/service/session_launcher.h"
#include "identity/host_identity.h"
#include "log/log.h"
#include "platform/known_folders.h"
#include "platform/service/local_socket.h"

namespace ov::host {
namespace {

/// Answer to a control that arrives before the handler is registered.
constexpr std::uint32_t kCannotAcceptControl = 1061;

/// What run_as_service keeps for the service main, each set once per process, and the
/// handler's context once the service main registered it.
struct ServiceCells {
  // Guards the fields below, because the dispatcher thread reads the stop flag while the service
  // main thread writes it.
  std::mutex mutex;
  std::optional<HostConfig> config;
  std::optional<std::string> notice;
  // Null until service_main publishes it; until then dispatch answers controls with
  // kCannotAcceptControl.
  std::shared_ptr<std::atomic<bool>> stop;
};

ServiceCells& cells() {
  // Allocated once and never deleted, so the cells can still be used while the process is exiting.
  static ServiceCells* kept = new ServiceCells();
  return *kept;
}

std::shared_ptr<std::atomic<bool>> registered_stop_flag() {
  std::lock_guard lock(cells().mutex);
  return cells().stop;
}

[[noreturn]] void service_error_exit(const Error& error) {
  std::fputs(fmt::format("service error: {}\n", error.chain(": ")).c_str(), stderr);
  std::fflush(stderr);
  // _Exit runs no atexit handlers or static destructors, so the message only reaches stderr
  // because of the explicit flush above.
  std::_Exit(1);
}

void service_main(int control_fd) {
  log::init(log::Console::None);
  // Folders made 0700 and the file 0600: the log names this machine's sessions.
  (void)log::add_file_sink(platform::known_folder(platform::KnownFolder::ProgramData) / "ovalink" /
                           "ov-host.log");
  // Copied out under the lock, so the identity file is loaded and the log is written without
  // holding the mutex.
  std::optional<std::string> notice;
  std::optional<std::filesystem::path> identity_path;
  {
    std::lock_guard lock(cells().mutex);
    notice = cells().notice;
    if (cells().config) identity_path = cells().config->identity_path;
  }
  if (notice) log::get("ov_host::cli::service")->info("{}", notice_for_log(*notice, identity_path));

  // Published before Running is reported, so any control that arrives after that report finds a
  // registered flag.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(cells().mutex);
    cells().stop = stop;
  }
  const auto report = [control_fd](platform::ServiceState state, std::uint32_t accepted) {
    return platform::send_message(control_fd, platform::status_text({state, accepted, 0}));
  };
  // If the first report cannot be sent, the control line is unusable, and the process exits with
  // status 1.
  if (auto running = report(platform::ServiceState::Running, platform::kAcceptStop); !running) {
    service_error_exit(running.error());
  }
  // The launcher shares this flag, so one stop ends both this wait and the launcher's cycle loop.
  std::thread launcher(run_session_host, stop, default_launcher_options());
  while (!stop->load()) std::this_thread::sleep_for(kStopFlagPoll);
  // Stopped is told only once the host in the session has been ended and reaped.
  (void)report(platform::ServiceState::StopPending, 0);
  launcher.join();
  (void)report(platform::ServiceState::Stopped, 0);
}

/// The dispatcher: answers the starter's controls until the service main has ended. A
/// starter that goes away stops the service, as a shutdown would.
void dispatch(int control_fd, const std::atomic<bool>& main_done) {
  bool starter_gone = false;
  while (!main_done.load()) {
    if (starter_gone) {
      // The flag is set again on each pass, because service_main may not have published it yet
      // when the starter goes away.
      if (auto stop = registered_stop_flag()) stop->store(true);
      std::this_thread::sleep_for(kStopFlagPoll);
      continue;
    }
    // Waits at most kStopFlagPoll, so main_done is checked regularly. A timeout is not taken as
    // the starter leaving, but any other receive error is.
    auto got = platform::receive_message(control_fd, platform::kControlMessageMax, kStopFlagPoll);
    if (!got) {
      starter_gone = got.error().display() != "deadline has elapsed";
      continue;
    }
    if (got->ended) {
      starter_gone = true;
      continue;
    }
    const auto message = platform::parse_control_message(got->text);
    // Unparsed text, status messages and answer messages are ignored and get no reply.
    if (!message || message->kind != platform::ControlMessage::Kind::Control) continue;
    const auto stop = registered_stop_flag();
    const std::uint32_t answer =
        stop ? service_control_handler(message->value, *stop) : kCannotAcceptControl;
    (void)platform::send_message(control_fd, platform::answer_text(answer));
  }
}

}  // namespace

std::uint32_t service_control_handler(std::uint32_t control, std::atomic<bool>& stop) {
  switch (control) {
    case platform::kControlStop:
    case platform::kControlShutdown: stop.store(true); return 0;
    case platform::kControlInterrogate: return 0;
    default: return platform::kErrorCallNotImplemented;
  }
}

Error service_dispatch_error(const Error& reason) {
  return Error(fmt::format("service dispatcher failed: {}", reason.chain(": ")));
}

std::string notice_for_log(const std::string& notice,
                           const std::optional<std::filesystem::path>& identity_path) {
  if (!identity_path) return notice;
  auto loaded = identity::HostIdentity::load(*identity_path);
  if (!loaded || !*loaded || !(*loaded)->access_code || (*loaded)->access_code->empty()) {
    return notice;
  }
  const std::string& code = *(*loaded)->access_code;
  std::string text = notice;
  // Each search resumes after the inserted hint, so the hint is never rescanned. For example, code
  // 1234 in "a1234b1234" gives two replacements.
  for (auto at = text.find(code); at != std::string::npos; at = text.find(code, at)) {
    constexpr std::string_view kHidden = "（已隐藏，用 `ovalink host show` 查看）";
    text.replace(at, code.size(), kHidden);
    at += kHidden.size();
  }
  return text;
}

Result<void> run_as_service(HostConfig config, std::optional<std::string> notice) {
  {
    std::lock_guard lock(cells().mutex);
    // Only the first call in a process stores values; a later call keeps the earlier config and
    // notice.
    if (!cells().config) cells().config = std::move(config);
    if (!cells().notice) cells().notice = std::move(notice);
  }
  auto control = platform::service_control_from_environment();
  if (!control) return std::unexpected(service_dispatch_error(control.error()));
  std::atomic<bool> main_done{false};
  // Captures main_done and control by reference; both outlive the thread because it is joined
  // before returning.
  std::thread main_thread([&] {
    service_main(control->get());
    main_done.store(true);
  });
  dispatch(control->get(), main_done);
  main_thread.join();
  return {};
}

}  // namespace ov::host
