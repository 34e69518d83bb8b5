/*
 * Turns a connect request from the pages into a viewer session. connect parses and logs the
 * arguments. connect_session then replaces any running session under the session lock, picks a
 * credential, and builds a link by the requested path: direct, gateway bridge, or auto, which
 * tries a chosen address, then LAN discovery, then the gateway. Each network wait races the user's
 * cancel signal. On success it records the last target, stores the link, channels and a spawned
 * receive task as the active session, emits the status and shows the viewer.
 */
#include "desktop/session/connect.h"

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "controller/connect/bridge_attach.h"
#include "controller/connect/dial.h"
#include "crypto/credential.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command_args.h"
#include "desktop/app/gui_log.h"
#include "desktop/app/quality_label.h"
#include "desktop/app/session_control.h"
#include "desktop/peers/gateway_addr.h"
#include "desktop/session/launch.h"
#include "desktop/session/receive_task.h"
#include "log/log.h"
#include "runtime/task.h"
#include "runtime/unbounded_channel.h"
#include "runtime/watch.h"

namespace ov::desktop {

namespace {

using asio::ip::tcp;
using controller::CredentialChoice;
using crypto::CredentialKind;

// Port given to a peer address that names none; it is also quoted in the invalid-address message.
constexpr std::uint16_t kPeerDefaultPort = controller::kDefaultDirectPort;
/// How long connect listens for the session token a host grants after an access code.
constexpr auto kGrantWait = std::chrono::milliseconds(800);

// Path labels that appear in the logs, the stored session and the connect reply; the
// chosen-address label marks the auto path's user-given IP.
constexpr std::string_view kDirectLabel = "P1 直连";
constexpr std::string_view kChosenAddrLabel = "P1 直连(指定IP)";
constexpr std::string_view kBridgeLabel = "P2 网关桥接";

// A built link together with the label of the path that made it; label always views one of the
// static constants above.
struct BuiltLink {
  controller::SessionLink link;
  std::string_view label;
};
using LinkOutcome = std::expected<BuiltLink, std::string>;

/// "None", or Some( and the value in its debug form and ).
template <class T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  // Strings are printed quoted in debug form; other values get unary plus so a uint8_t quality
  // prints as a number, e.g. Some(2), not as a character.
  if constexpr (std::is_same_v<T, std::string>) return fmt::format("Some({:?})", *value);
  else return fmt::format("Some({})", +*value);
}

// Absent, empty or whitespace-only text all count as missing; otherwise the trimmed copy is
// returned.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

/// Decimal digits of a socket address's port: 1 to 5 digits, at most 65535.
std::optional<std::uint16_t> port_digits(std::string_view text) {
  // More than five characters cannot be a valid port, which also keeps the uint32 accumulator from
  // overflowing; "65536" passes this length test but fails the 65535 check below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

/// "1.2.3.4:5" or "[::1]:5"; nothing else.
std::optional<tcp::endpoint> socket_literal(std::string_view text) {
  std::error_code ec;
  // Bracketed IPv6: the address lies between '[' and the first "]:" and the port follows; an
  // address with a zone id is refused.
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    auto port = port_digits(text.substr(close + 2));
    if (ec || !port || address.scope_id() != 0) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  auto port = port_digits(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(address, *port);
}

// The text reported as `credential` in the connect reply.
std::string_view credential_label(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::Access: return "access";
    case CredentialKind::Session: return "session";
    case CredentialKind::Legacy: break;
  }
  return "legacy";
}

// Joins the notes with a full-width semicolon; an empty list gives empty text.
std::string joined(const std::vector<std::string>& notes) {
  return fmt::format("{}", fmt::join(notes, "；"));
}

// Dials the address directly and attaches the label; on failure the error becomes user text, with
// the stale-session hint when a stored token was used.
asio::awaitable<LinkOutcome> dial(tcp::endpoint address, const CredentialChoice* credential,
                                  std::optional<std::string> fp, std::uint32_t device,
                                  std::string_view label) {
  auto link = co_await controller::dial_direct(address, credential->text, std::move(fp), device);
  if (!link) co_return std::unexpected(connect_error_text(*credential, link.error()));
  LinkOutcome built(std::in_place, std::move(*link), label);
  co_return built;
}

/// The gateway check and the bridge; `notes` (the automatic path's failed attempts) lead
/// the probe's and the bridge's error texts when there are any.
asio::awaitable<LinkOutcome> through_gateway(std::string gateway, std::string gateway_token,
                                             const CredentialChoice* credential,
                                             std::uint32_t device,
                                             const std::vector<std::string>* notes) {
  // The gateway is resolved and probed before bridging, so an unreachable gateway fails with the
  // probe's error rather than the bridge's.
  auto address = co_await resolve_gateway_addr(std::move(gateway));
  if (!address) co_return std::unexpected(address.error());
  auto probed = co_await probe_gateway(*address);
  if (!probed) {
    // From the auto path, the earlier failures lead on one line, followed by the gateway error.
    if (notes) co_return std::unexpected(fmt::format("{}\n{}", joined(*notes), probed.error()));
    co_return std::unexpected(probed.error());
  }
  auto link = co_await controller::bridge_attach(*address, std::move(gateway_token),
                                                 credential->text, device);
  if (!link) {
    auto text = connect_error_text(*credential, link.error());
    if (notes) text = fmt::format("{}\n网关桥接也失败：{}", joined(*notes), text);
    co_return std::unexpected(std::move(text));
  }
  LinkOutcome built(std::in_place, std::move(*link), kBridgeLabel);
  co_return built;
}

// The caller keeps `request`, `credential` and `roads` alive until the link is built.
asio::awaitable<LinkOutcome> auto_link(const ConnectRequest* request_of,
                                       const CredentialChoice* credential,
                                       std::string gateway_token, const ConnectRoads* roads_of) {
  const ConnectRequest& request = *request_of;
  const ConnectRoads& roads = *roads_of;
  // Each failed stage adds one note, so the final error lists every attempt in order.
  std::vector<std::string> notes;
  // First stage: a non-blank user address is dialed; a parse error or a dial failure becomes a
  // note and the search goes on.
  if (auto addr = non_blank(request.addr)) {
    auto address = parse_peer_addr(*addr);
    if (!address) {
      notes.push_back(address.error());
    } else {
      auto link = co_await dial(*address, credential, request.fp, request.device, kChosenAddrLabel);
      if (link) co_return link;
      notes.push_back(
          fmt::format("指定 IP {} 失败：{}", controller::endpoint_text(*address), link.error()));
    }
  }
  // Second stage: LAN discovery with the credential text on roads.discovery_port; a failed
  // discovery is treated as finding nothing.
  auto found =
      co_await roads.discover(credential->text, kConnectDiscoveryWaitMs, roads.discovery_port);
  const discovery::DiscoveredDevice* device = nullptr;
  if (found) {
    // Only a device whose id matches the request is used, and the first match wins.
    for (const auto& candidate : *found) {
      if (candidate.device_id == request.device) {
        device = &candidate;
        break;
      }
    }
  }
  if (device) {
    auto link = co_await dial(controller::direct_endpoint(*device), credential, request.fp,
                              request.device, kDirectLabel);
    if (link) co_return link;
    notes.push_back(fmt::format("发现后直连失败：{}", link.error()));
  } else {
    notes.push_back(fmt::format(
        "局域网未发现设备 {}（同网段需对方已开被控、密码正确、放行 UDP 43121）", request.device));
  }
  // Third stage: the gateway bridge, tried only when a gateway is given; its error carries all the
  // notes.
  if (auto gateway = non_blank(request.gateway)) {
    co_return co_await through_gateway(std::move(*gateway), std::move(gateway_token), credential,
                                       request.device, &notes);
  }
  // No gateway: every note, followed by advice on the direct and relay modes.
  co_return std::unexpected(
      fmt::format("{}\n直连未成功。同路由请确认对方已开被控；不同路由请填写「对方 "
                  "IP」。若需经服务器转发，请切换到「中继」模式。",
                  joined(notes)));
}

// The caller keeps `request`, `credential` and `roads` alive until the link is built.
asio::awaitable<LinkOutcome> build_link(const ConnectRequest* request_of,
                                        const CredentialChoice* credential,
                                        std::string gateway_token, const ConnectRoads* roads) {
  const ConnectRequest& request = *request_of;
  // Paths are matched exactly; direct and gateway use only their own road and treat empty text as
  // missing, while auto may end on either.
  if (request.path == "direct") {
    if (!request.addr || request.addr->empty()) {
      co_return std::unexpected(std::string("直连需要对方 IP（或 host:port）"));
    }
    // Unlike auto, whitespace-only addr is not caught above; parse_peer_addr trims it and returns
    // its empty-address error.
    auto address = parse_peer_addr(*request.addr);
    if (!address) co_return std::unexpected(address.error());
    co_return co_await dial(*address, credential, request.fp, request.device, kDirectLabel);
  }
  if (request.path == "gateway") {
    if (!request.gateway || request.gateway->empty()) {
      co_return std::unexpected(std::string("桥接需要 gateway 地址（host:port）"));
    }
    // No notes are passed, so the gateway's errors arrive without a preceding list.
    co_return co_await through_gateway(*request.gateway, std::move(gateway_token), credential,
                                       request.device, nullptr);
  }
  if (request.path == "auto") {
    co_return co_await auto_link(request_of, credential, std::move(gateway_token), roads);
  }
  // Any other path text is refused, with the path echoed back.
  co_return std::unexpected(fmt::format("未知路径：{}", request.path));
}

/// After an access code the host may grant a session token right away: it is waited for
/// until the link stays quiet for a moment.
asio::awaitable<void> wait_for_grant(controller::SessionLink* link) {
  (void)co_await controller::recv_message(link, kGrantWait);
}

/// The user's ends of the session seen by one connect attempt (cancel_connect_attempts).
class AttemptCancels {
 public:
  // Subscribes to the state's cancel counter and keeps its value at construction; any later
  // difference means the user ended sessions after this attempt began.
  explicit AttemptCancels(const AppState& state)
      : changes_(state.connect_cancels.subscribe()), start_(changes_.borrow()) {}

  // Compares the current counter with the start value, so a cancel made before a wait is still
  // noticed afterwards.
  bool cancelled() const { return changes_.borrow() != start_; }

  /// `work`'s value, or none when the attempt is cancelled first (`work` is then cancelled).
  template <class T>
  asio::awaitable<std::optional<T>> unless_cancelled(asio::awaitable<T> work) {
    using namespace asio::experimental::awaitable_operators;
    // A cancel that came before the race ends the attempt at once, without starting work.
    if (cancelled()) co_return std::nullopt;
    // The || operator runs both and cancels the loser; index 1 means the cancel signal finished
    // first and work was cancelled.
    auto first = co_await (std::move(work) || changes_.changed());
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
  }
  /// Whether `work` ended before the attempt was cancelled (`work` is cancelled otherwise).
  asio::awaitable<bool> unless_cancelled(asio::awaitable<void> work) {
    using namespace asio::experimental::awaitable_operators;
    if (cancelled()) co_return false;
    auto first = co_await (std::move(work) || changes_.changed());
    co_return first.index() == 0;
  }

 private:
  rt::WatchReceiver<std::uint64_t> changes_;
  std::uint64_t start_;
};

// One error text for every ended attempt, whether the cancel came during the lock, the link build
// or the grant wait.
constexpr std::string_view kConnectCancelled = "连接已取消";

/// The addr of the last target: the address as parse_peer_addr makes it, else the text.
std::optional<std::string> last_target_addr(const std::optional<std::string>& addr) {
  // A parseable address is kept in endpoint_text's form, so a bare IP gains the default port; text
  // that does not parse is kept trimmed as typed.
  auto trimmed = non_blank(addr);
  if (!trimmed) return std::nullopt;
  if (auto address = parse_peer_addr(*trimmed)) return controller::endpoint_text(*address);
  return trimmed;
}

/// Shows the viewer with the session's name as its title (a blank name keeps the title).
void present_viewer(AppHandle& app, std::string_view name) {
  // Same steps as show_viewer_window: a viewer that is already visible is neither shown nor
  // focused again.
  const auto title = trim_unicode_space(name);
  if (!title.empty()) app.set_window_title(kViewerWindow, std::string(title));
  if (!app.window_visible(kViewerWindow)) {
    app.show_window(kViewerWindow);
    app.focus_window(kViewerWindow);
  }
}

}  // namespace

// path and device are required, while the text fields, fps and quality are optional; the first
// argument error returns at once with its text.
std::expected<ConnectRequest, std::string> connect_request_from_args(const Json& args) {
  constexpr std::string_view kCommand = "connect";
  ConnectRequest request;
  auto path = required_arg<std::string>(args, kCommand, "path");
  if (!path) return std::unexpected(path.error());
  request.path = std::move(*path);
  auto device = required_arg<std::uint32_t>(args, kCommand, "device");
  if (!device) return std::unexpected(device.error());
  request.device = *device;
  // Pairs each key with its field, so every optional text goes through the same read and error
  // check.
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"addr", &request.addr},
      {"gateway", &request.gateway},
      {"gatewayToken", &request.gateway_token},
      {"name", &request.name},
      {"fp", &request.fp},
      {"password", &request.password},
  };
  for (const auto& [key, out] : texts) {
    auto value = optional_arg<std::string>(args, kCommand, key);
    if (!value) return std::unexpected(value.error());
    *out = std::move(*value);
  }
  auto fps = optional_arg<std::uint8_t>(args, kCommand, "fps");
  if (!fps) return std::unexpected(fps.error());
  request.fps = *fps;
  auto quality = optional_arg<std::uint8_t>(args, kCommand, "quality");
  if (!quality) return std::unexpected(quality.error());
  request.quality = *quality;
  return request;
}

// Logs the request and the outcome around connect_session; its reply or error text is passed on
// unchanged.
asio::awaitable<CommandResult> connect(CommandContext context, Json args) {
  auto request = connect_request_from_args(args);
  if (!request) co_return std::unexpected(request.error());
  emit_gui_log(*context.app, "info",
               fmt::format("连接请求：path={} device={} addr={} gateway={} quality={}",
                           request->path, request->device, optional_text(request->addr),
                           optional_text(request->gateway), optional_text(request->quality)));
  auto info = co_await connect_session(context.app, context.state, std::move(*request));
  if (info) {
    // device, path and session_id are fields that connect_session always puts in its reply.
    emit_gui_log(
        *context.app, "info",
        fmt::format("连接成功：device={} path={} session={}",
                    (*info)["device"].get<std::uint32_t>(), (*info)["path"].get<std::string>(),
                    (*info)["session_id"].get<std::uint32_t>()));
  } else {
    emit_gui_log(*context.app, "error", fmt::format("连接失败：{}", info.error()));
  }
  co_return info;
}

// ConnectRoads supplies the discovery call used by auto; the session lock is held from the check
// until the new session is stored, except while an old session is stopped.
asio::awaitable<CommandResult> connect_session(AppHandle* app, AppState* state,
                                               ConnectRequest request, ConnectRoads roads) {
  // A user who hangs up, closes the viewer or quits during the attempt is not held behind its
  // network waits: the attempt ends there, without a session and without showing the viewer.
  AttemptCancels cancels(*state);
  // Taking the lock may wait on another attempt or a stop, so a cancel made meanwhile is checked
  // right after.
  auto session_lock = co_await state->session_lock.lock();
  if (cancels.cancelled()) co_return std::unexpected(std::string(kConnectCancelled));
  if (state->session) {
    // The old receive task stops at its current wait and sends nothing; its sender task
    // then sends StreamStop and closes that link.
    session_lock.unlock();
    co_await stop_viewer_session(state);
    session_lock = co_await state->session_lock.lock();
    if (state->session) co_return std::unexpected(std::string("已有活动连接，请先断开"));
  }

  // The session store is read from disk on each attempt; a read failure ends the attempt before
  // any network traffic.
  auto loaded = controller::SessionStore::load(controller::default_sessions_path());
  if (!loaded) {
    co_return std::unexpected(fmt::format("会话存储读取失败：{}", loaded.error().chain()));
  }
  controller::SessionStore store = std::move(*loaded);
  // An absent or empty gateway token falls back to the default pass, which serves both the bridge
  // and the legacy credential.
  std::string gateway_token = request.gateway_token && !request.gateway_token->empty()
                                  ? *request.gateway_token
                                  : std::string(crypto::kDefaultTokenPass);
  // The credential is chosen once and used by every road the path tries.
  const auto credential =
      choose_connect_credential(request.password, gateway_token, store, request.device);

  // The whole link build races the cancel signal, and a cancel drops it mid-wait.
  auto attempt = co_await cancels.unless_cancelled(
      build_link(&request, &credential, std::move(gateway_token), &roads));
  // An empty attempt means cancelled; otherwise built holds either the link or the road's error
  // text.
  if (!attempt) co_return std::unexpected(std::string(kConnectCancelled));
  auto& built = *attempt;
  if (!built) co_return std::unexpected(built.error());
  controller::SessionLink link = std::move(built->link);

  auto target_addr = last_target_addr(request.addr);
  // An access code may bring a session token with the link, and it is saved at once so it is kept
  // even if a later step fails.
  save_session_credential(store, request.device, link, credential);
  if (credential.kind == CredentialKind::Access) {
    // The grant wait runs only for access codes, until 800 ms pass with no message; the token is
    // saved again after it, because a grant may have arrived, and this happens even when the wait
    // was cancelled.
    const bool waited = co_await cancels.unless_cancelled(wait_for_grant(&link));
    save_session_credential(store, request.device, link, credential);
    if (!waited) co_return std::unexpected(std::string(kConnectCancelled));
  }
  // A cancel that came after the last wait still ends the attempt here, before anything is stored.
  if (cancels.cancelled()) co_return std::unexpected(std::string(kConnectCancelled));
  // An absent or empty name falls back to a text with the device number.
  std::string name = request.name && !request.name->empty()
                         ? *request.name
                         : fmt::format("设备 {}", request.device);
  {
    // The last target is recorded under its own lock before the session is stored, with the
    // normalized addr and the request's path, gateway and fp.
    auto target_lock = co_await state->last_target_lock.lock();
    LastTarget target;
    target.path = request.path;
    target.addr = std::move(target_addr);
    target.gateway = request.gateway;
    target.device = request.device;
    target.name = name;
    target.fp = request.fp;
    state->last_target = std::move(target);
  }
  // fetch_add returns the previous value, so seq is the counter after the increment, e.g. 4 when
  // it held 3; the receive task and the stored session share it.
  const std::uint64_t seq = state->session_seq.fetch_add(1) + 1;
  auto outbound = rt::unbounded_channel<controller::SenderCommand>();
  auto documents = rt::unbounded_channel<DocCommand>();
  // A quality that is absent or 4 and above becomes 1, and fps defaults to 30; e.g. quality 7 is
  // used as 1.
  const std::uint8_t quality = request.quality && *request.quality < 4 ? *request.quality : 1;
  const std::uint8_t fps = request.fps.value_or(30);
  std::shared_ptr<FrameChannel> frame_channel;
  {
    // The frame channel is read under its mutex; whether one exists is logged below as bin or
    // json.
    std::lock_guard channel_lock(state->frame_channel_lock);
    frame_channel = state->frame_channel;
  }
  const std::uint32_t session_id = link.session_id();
  emit_gui_log(*app, "info",
               fmt::format("开始收流：device={} path={} session={} quality={} fps={} channel={}",
                           request.device, built->label, session_id, quality_label(quality), fps,
                           frame_channel ? "bin" : "json"));

  // Members are assigned one by one: g++ 12 may destroy twice the temporaries of a braced
  // initializer inside a coroutine.
  ViewerSessionInputs inputs;
  inputs.app = app;
  inputs.state = state;
  // The link moves into the receive task's inputs; only the session id read above stays here.
  inputs.link.emplace(std::move(link));
  inputs.fps = fps;
  inputs.quality = quality;
  inputs.outbound_rx = std::move(outbound.receiver);
  // The receive task gets the outbound receiver and a copy of the sender; the original sender
  // stays with the stored session.
  inputs.outbound_tx = outbound.sender;
  inputs.doc_rx = std::move(documents.receiver);
  inputs.incoming = rt::unbounded_channel<session::FileMessage>();
  inputs.frame_channel = std::move(frame_channel);
  inputs.smoke_frames = smoke_frame_target();
  inputs.smoke_out = smoke_out_path();
  inputs.seq = seq;
  const auto ex = co_await asio::this_coro::executor;
  ActiveSession session;
  session.name = name;
  session.path = std::string(built->label);
  // Spawned while the session lock is held, with its task handle kept in the session so a stop can
  // end it.
  session.recv_task = rt::spawn(ex, viewer_receive_task(std::move(inputs)));
  session.outbound_tx = std::move(outbound.sender);
  session.doc_tx = std::move(documents.sender);
  session.seq = seq;
  session.device = request.device;
  session.session_id = session_id;
  session.quality = quality;
  // The slot is filled before the lock is released, so a concurrent attempt waiting on the lock
  // finds this session and stops it.
  state->session = std::move(session);
  session_lock.unlock();

  // The status goes out after unlocking, because emit_status takes the session lock itself.
  co_await emit_status(app, state);
  // Closed or hung up meanwhile: its end stops the session just stored; the viewer stays away.
  if (!cancels.cancelled()) present_viewer(*app, name);
  // connect's log reads device, path and session_id from this reply, so those keys must stay.
  co_return Json{{"device", request.device},
                 {"name", name},
                 {"path", built->label},
                 {"session_id", session_id},
                 {"credential", credential_label(credential.kind)},
                 {"quality", quality},
                 {"quality_label", quality_label(quality)}};
}

// Order of choice: a non-empty password as an access code, then a stored token for the device as a
// session credential, and otherwise the gateway token as legacy.
CredentialChoice choose_connect_credential(const std::optional<std::string>& password,
                                           std::string_view gateway_token,
                                           const controller::SessionStore& store,
                                           std::uint32_t device) {
  if (password && !password->empty()) return {*password, CredentialKind::Access};
  if (const auto* entry = store.find(device)) {
    // Copies the stored token's text; the store entry itself is left unchanged.
    return {std::string(entry->token.view()), CredentialKind::Session};
  }
  return {std::string(gateway_token), CredentialKind::Legacy};
}

std::expected<tcp::endpoint, std::string> parse_peer_addr(std::string_view text) {
  const auto trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(std::string("地址为空"));
  if (auto literal = socket_literal(trimmed)) return *literal;
  std::error_code ec;
  const std::string owned(trimmed);
  if (auto v4 = asio::ip::make_address_v4(owned, ec); !ec)
    return tcp::endpoint(v4, kPeerDefaultPort);
  if (auto v6 = asio::ip::make_address_v6(owned, ec); !ec && v6.scope_id() == 0) {
    return tcp::endpoint(v6, kPeerDefaultPort);
  }
  // Text with a colon that still did not parse, such as a bad port or a host:port, gets the
  // IP:port hint.
  if (trimmed.find(':') != std::string_view::npos) {
    return std::unexpected(fmt::format("地址非法「{}」，请填 IP 或 IP:端口（默认端口 {}）", trimmed,
                                       kPeerDefaultPort));
  }
  // A bare address would have parsed above: what is left (a host name) is never looked up.
  return std::unexpected(
      fmt::format("地址非法「{}」：{}", trimmed, "invalid socket address syntax"));
}

// Failures with a stored session token get a hint to enter the access code again, since that token
// may have gone stale.
std::string connect_error_text(const CredentialChoice& credential, const Error& error) {
  std::string text = error.chain();
  if (credential.kind == CredentialKind::Session) {
    text += "\n提示：免密会话可能已失效（被控端重启或访问码已更换），请在凭证栏输入访问码重新验证";
  }
  return text;
}

void save_session_credential(controller::SessionStore& store, std::uint32_t device,
                             controller::SessionLink& link, const CredentialChoice& credential) {
  // Only access-code attempts save anything; the token is taken out of the link's slot, so a
  // second call saves only a token that arrived after the first.
  if (credential.kind != CredentialKind::Access) return;
  auto token = std::exchange(link.token_slot(), std::nullopt);
  if (!token) return;
  // The token is stored with no value in the third field and written to disk at once; a failed
  // write is only logged and never fails the connect.
  store.put(device, token->bytes(), std::nullopt);
  const auto log = log::get("ovalink_gui::commands");
  if (auto saved = store.save(); !saved) {
    log->warn("免密会话保存失败：{}", saved.error().chain());
  } else {
    log->info("免密会话已保存：设备 {}", device);
  }
}

}  // namespace ov::desktop
