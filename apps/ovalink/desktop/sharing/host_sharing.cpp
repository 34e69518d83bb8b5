/*
 * Implements the sharing commands around one embedded-host slot in AppState, guarded by
 * embedded_host_lock. Each command ends by reading the status: a running host service outranks the
 * slot, and the slot counts as running only while its task is unfinished. start_local_host_with
 * resolves and probes the gateway and reuses an alive host with the same gateway. Otherwise it
 * closes the old host, spawns embedded_host_run, stores the new task under the lock and waits a
 * bounded time for its start report. The allow-control flag is shared with the running host, so
 * switching modes needs no restart.
 */
#include "desktop/sharing/host_sharing.h"

#include <asio/this_coro.hpp>
#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command_args.h"
#include "desktop/app/dispatcher.h"
#include "desktop/app/gui_log.h"
#include "desktop/app/session_control.h"
#include "desktop/peers/gateway_addr.h"
#include "desktop/sharing/embedded_run.h"
#include "host/direct/tcp_address.h"
#include "host/run/embed.h"
#include "platform/service/service_state.h"
#include "runtime/blocking.h"
#include "runtime/oneshot.h"
#include "runtime/sleep.h"
#include "runtime/task.h"
#include "runtime/timeout.h"

namespace ov::desktop {

namespace {

using namespace std::chrono_literals;

// Used both as the warning logged and as the status detail when a start finds the service running.
constexpr std::string_view kServiceTakesOver =
    "开机服务已在运行，由它负责被控。锁屏时观看窗口会显示登录界面";

/// After a start: a host that fails at once shows as off in the answer.
constexpr auto kStartSettle = 400ms;
/// The longest wait for a started host to listen or fail, on a machine under load.
constexpr auto kStartOutcomeLimit = 10s;

// The user-facing name of each mode, used in log lines and status details.
std::string_view preference(bool allow_control) { return allow_control ? "可被操作" : "只转画面"; }

/// The service registry is a file read: on the blocking pool.
asio::awaitable<bool> service_running() {
  // host_service_running reads the service registry from a file, so it is kept off the executor.
  auto query = [] { return platform::host_service_running(); };
  co_return co_await rt::spawn_blocking(std::move(query));
}

/// The route text of a slot's gateway (kept in its text form).
std::string route_of(const std::optional<std::string>& gateway) {
  // The slot keeps its gateway as text, which is parsed back for the label; text that does not
  // parse is labelled as direct.
  const auto address = gateway ? host::SocketAddress::parse(*gateway) : std::nullopt;
  return route_label(address ? std::optional(host::to_tcp_endpoint(*address)) : std::nullopt);
}

// Only the answer to a start logs the detail; stop, mode switch and status queries answer without
// logging.
asio::awaitable<HostStatus> answer_status(CommandContext context, bool log_detail) {
  HostStatus status = co_await host_status_text(context.state);
  if (log_detail) emit_gui_log(*context.app, "info", status.detail);
  co_return status;
}

}  // namespace

Json HostStatus::to_json() const {
  return Json{
      {"mode", mode}, {"running", running}, {"allow_control", allow_control}, {"detail", detail}};
}

// The flag is read first, so the answer reports the preference as it was at the call; the service
// check runs without the slot lock.
asio::awaitable<HostStatus> host_status_text(AppState* state) {
  const bool allow = state->allow_control->load();
  if (co_await service_running()) {
    co_return HostStatus{
        "service", true, allow,
        fmt::format("开机服务正在运行（当前偏好：{}）。锁屏和屏保时观看窗口显示登录界面",
                    preference(allow))};
  }
  // The lock is held through each co_return below, so the slot cannot be swapped while its fields
  // are read.
  auto held = co_await state->embedded_host_lock.lock();
  // A stored host whose task has finished, such as after a failed run, reads as off.
  if (!state->embedded_host || state->embedded_host->task.is_finished()) {
    co_return HostStatus{"off", false, allow,
                         fmt::format("被控未开启（下次开启将按「{}」）", preference(allow))};
  }
  co_return HostStatus{"embedded", true, allow,
                       fmt::format("本程序内已开启被控 · {} · {}。锁屏画面需要开机服务",
                                   route_of(state->embedded_host->gateway), preference(allow))};
}

asio::awaitable<CommandResult> start_local_host(CommandContext context, Json args) {
  co_return co_await start_local_host_with(std::move(context), std::move(args),
                                           host::embedded_host_config);
}

asio::awaitable<CommandResult> start_local_host_with(CommandContext context, Json args,
                                                     EmbeddedConfigMaker make_config) {
  constexpr std::string_view kName = "start_local_host";
  // Each argument is an expected holding an optional: a wrong type fails the command, while null
  // or absent keeps the current value.
  const auto allow_arg = optional_arg<bool>(args, kName, "allowControl");
  if (!allow_arg) co_return std::unexpected(allow_arg.error());
  const auto gateway_arg = optional_arg<std::string>(args, kName, "gateway");
  if (!gateway_arg) co_return std::unexpected(gateway_arg.error());
  AppState& state = *context.state;
  AppHandle& app = *context.app;

  // A given allowControl is stored before anything else, so it stays even when the start later
  // fails or the service takes over.
  if (*allow_arg) state.allow_control->exchange(**allow_arg);
  const bool allow = state.allow_control->load();

  std::optional<asio::ip::tcp::endpoint> gateway;
  // A blank or whitespace-only gateway means direct mode; a resolution error ends the command
  // before the service is checked.
  if (*gateway_arg && !trim_unicode_space(**gateway_arg).empty()) {
    auto resolved = co_await resolve_gateway_addr(**gateway_arg);
    if (!resolved) co_return std::unexpected(resolved.error());
    gateway = *resolved;
  }
  const std::string route = route_label(gateway);
  emit_gui_log(app, "info", fmt::format("开启本机被控：{} mode={}", route, preference(allow)));

  // While the service runs, nothing is started and the answer is a status, not an error.
  if (co_await service_running()) {
    emit_gui_log(app, "warn", kServiceTakesOver);
    co_return HostStatus{"service", true, allow, std::string(kServiceTakesOver)}.to_json();
  }
  // Only relay mode is probed; a gateway that does not answer leaves any running host as it is.
  if (gateway) {
    if (auto reached = co_await probe_gateway(*gateway); !reached) {
      const std::string text =
          fmt::format("{}。中继模式需要网关已启动，本次未切换。", reached.error());
      emit_gui_log(app, "warn", text);
      co_return std::unexpected(text);
    }
    emit_gui_log(app, "info", fmt::format("网关 {} 可达，开始注册", endpoint_text(*gateway)));
  }

  const std::optional<host::SocketAddress> address =
      gateway ? std::optional(host::to_socket_address(*gateway)) : std::nullopt;
  // The text form is what the slot stores and compares, so two direct starts both have none and
  // count as the same route.
  const std::optional<std::string> gateway_text =
      address ? std::optional(address->to_string()) : std::nullopt;
  std::optional<EmbeddedHost> replaced;
  {
    // An alive host with the same route is answered as already running, with no restart; any other
    // stored host, a finished one included, is taken out under the lock and closed outside it.
    auto held = co_await state.embedded_host_lock.lock();
    if (auto& running = state.embedded_host) {
      if (!running->task.is_finished() && running->gateway == gateway_text) {
        co_return HostStatus{"embedded", true, allow,
                             fmt::format("内嵌被控已在运行 · {} · {}", route, preference(allow))}
            .to_json();
      }
      replaced = std::exchange(running, std::nullopt);
    }
  }
  // The new host binds the old one's ports, and its sessions end with it first.
  if (replaced) co_await close_embedded_host(std::move(*replaced));

  // Reads and may create host.json.
  auto build = [make_config = std::move(make_config), address, flag = state.allow_control] {
    return make_config(address, flag);
  };
  // Building the configuration touches host.json, so it runs on the blocking pool; if it fails,
  // the slot is left empty.
  auto config = co_await rt::spawn_blocking(std::move(build));
  if (!config) {
    const std::string text = fmt::format("准备被控配置失败：{}", config.error().chain());
    emit_gui_log(app, "error", text);
    co_return std::unexpected(text);
  }

  auto started = rt::oneshot<Result<void>>();
  auto closed = rt::oneshot();
  // The run is spawned before the slot is claimed again, so an overlapping start may have stored
  // its host in between.
  auto task = rt::spawn(co_await asio::this_coro::executor,
                        embedded_host_run(std::move(*config), &app, std::move(started.sender),
                                          std::move(closed.sender)));
  {
    auto held = co_await state.embedded_host_lock.lock();
    if (state.embedded_host && !state.embedded_host->task.is_finished()) {
      // A start that overlapped this one stored its host first and holds the ports: it
      // stays, this one goes, so that only one host is alive.
      task.abort();
    } else {
      // A finished host still in the slot is aborted and replaced by this one.
      if (state.embedded_host) state.embedded_host->task.abort();
      state.embedded_host = EmbeddedHost{std::move(task), gateway_text, std::move(closed.receiver)};
    }
  }

  // A direct-mode host that cannot listen fails at its start: that is the answer, not a
  // status. (A start that lost to an overlapping one is told nothing and goes on.)
  auto outcome = co_await rt::with_timeout(kStartOutcomeLimit, started.receiver.recv());
  // There are three layers: the time limit, the channel (a sender dropped unfired gives no value)
  // and the run's outcome. Only a reported error fails the command; a timeout or a silent sender
  // falls through to the status.
  if (outcome && *outcome && !**outcome) {
    const std::string text = fmt::format("开启被控失败：{}", (**outcome).error().chain());
    emit_gui_log(app, "error", text);
    co_return std::unexpected(text);
  }
  // Waiting 400 ms lets a host that fails right after listening end its task, so the status then
  // answers off.
  co_await rt::sleep_for(kStartSettle);
  co_return (co_await answer_status(context, true)).to_json();
}

asio::awaitable<CommandResult> stop_local_host(CommandContext context, Json /*args*/) {
  // stop_embedded_host returns once the host has closed, so the status taken next already reads
  // off.
  co_await stop_embedded_host(context.state);
  co_return (co_await answer_status(context, false)).to_json();
}

asio::awaitable<CommandResult> set_host_control_mode(CommandContext context, Json args) {
  const auto allow = required_arg<bool>(args, "set_host_control_mode", "allowControl");
  if (!allow) co_return std::unexpected(allow.error());
  // The running host reads this flag, so the new mode applies without a restart; it is stored
  // whether or not a host runs.
  context.state->allow_control->exchange(*allow);
  emit_gui_log(*context.app, "info", fmt::format("被控模式切换为：{}", preference(*allow)));
  co_return (co_await answer_status(context, false)).to_json();
}

asio::awaitable<CommandResult> local_host_status(CommandContext context, Json /*args*/) {
  co_return (co_await answer_status(context, false)).to_json();
}

void register_sharing_commands(CommandTable& table) {
  table.add_async("start_local_host", start_local_host);
  table.add_async("stop_local_host", stop_local_host);
  table.add_async("local_host_status", local_host_status);
  table.add_async("set_host_control_mode", set_host_control_mode);
}

}  // namespace ov::desktop
