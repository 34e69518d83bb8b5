#include "gateway/server/connection_handler.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "admission/source_address.h"
#include "base/peer_text.h"
#include "crypto/hash.h"
#include "crypto/secret.h"
#include "gateway/server/bridge/bridge_attach.h"
#include "gateway/server/control/connect_request.h"
#include "gateway/server/control/device_list.h"
#include "gateway/server/control/sign_in.h"
#include "gateway/server/failure_audit_rows.h"
#include "gateway/server/gateway_frame_reader.h"
#include "gateway/server/gateway_writer.h"
#include "gateway/server/registry_lifecycle.h"
#include "gateway/server/store_call.h"
#include "log/log.h"
#include "protocol/gateway_payloads.h"
#include "runtime/task.h"
#include "runtime/timeout.h"

namespace ov::gateway {

namespace {

using asio::ip::tcp;
using protocol::Frame;
using protocol::FrameType;

/// The close hook of a control connection's channel: on the connection's strand, both
/// directions shut down and pending operations cancelled, so the handler sees its stream end
/// and the writer stops. An overflow is logged once; the reaper logs its own closes.
ConnectionCloser connection_closer(asio::any_io_executor strand, std::weak_ptr<tcp::socket> socket,
                                   std::string observed) {
  auto logged = std::make_shared<std::atomic<bool>>(false);
  return [strand = std::move(strand), socket = std::move(socket), observed = std::move(observed),
          logged](CloseCause cause) {
    if (cause == CloseCause::Overflow && !logged->exchange(true)) {
      log::get("ov_gateway")->warn("控制连接 {} 的发送队列已满（对端不读），关闭连接", observed);
    }
    asio::post(strand, [socket] {
      auto open = socket.lock();
      if (!open) return;
      std::error_code ignored;
      open->shutdown(tcp::socket::shutdown_both, ignored);
      open->cancel(ignored);
    });
  };
}

/// Why `frame`'s payload does not decode as its type's; none when it does (or the gateway
/// does not decode its type). Secrets decoded for the check are wiped.
std::optional<std::string> decode_error(const Frame& frame) {
  const auto error = [](const auto& decoded) -> std::optional<std::string> {
    if (decoded) return std::nullopt;
    return std::string(decoded.error().display());
  };
  switch (frame.frame_type) {
    case FrameType::Register: {
      auto reg = protocol::Register::decode(frame.payload);
      if (reg) crypto::wipe(reg->token);
      return error(reg);
    }
    case FrameType::LoginReq: {
      auto login = protocol::LoginReq::decode(frame.payload);
      if (login) {
        crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(login->password.data()),
                               login->password.size()));
      }
      return error(login);
    }
    case FrameType::ListDevices: {
      auto list = protocol::ListDevices::decode(frame.payload);
      if (list) crypto::wipe(list->token);
      return error(list);
    }
    case FrameType::ConnectReq: {
      auto request = protocol::ConnectReq::decode(frame.payload);
      if (request) crypto::wipe(request->token);
      return error(request);
    }
    case FrameType::ConnectAck: return error(protocol::ConnectAck::decode(frame.payload));
    default: return std::nullopt;
  }
}

/// What a control connection has proved.
enum class Trust {
  None,      ///< nothing yet
  FirstUse,  ///< only that it registered a device the store had never seen, with any key
  Proven,    ///< a known device's key, a sign-in or a token that names a principal
};

/// A control connection: its role, what it has proved, and what its frames need.
class ControlConnection {
 public:
  ControlConnection(std::shared_ptr<GatewayState> state, ControlSender own, std::string observed,
                    std::string source, admission::ConnectionTicket ticket)
      : state_(std::move(state)),
        own_(std::move(own)),
        observed_(std::move(observed)),
        source_(std::move(source)),
        ticket_(std::move(ticket)) {}

  ConnRole role() const { return role_; }
  Trust trust() const { return trust_; }
  /// The connection waits for its peer's next frame (its place may go to a newcomer while
  /// it has proved nothing) or is busy with one.
  void waiting(bool waiting) { ticket_.waiting(waiting); }

  /// Serves one frame; false ends the connection (a Register refused or unreadable, a
  /// malformed frame before the connection proved itself, a signed-in connection past its
  /// source's or user's bound).
  asio::awaitable<bool> dispatch(Frame frame) {
    const bool device = role_.kind == ConnRole::Kind::Device;
    if (trust_ != Trust::Proven) {
      if (auto error = decode_error(frame)) {
        const std::string_view name = protocol::frame_type_name(frame.frame_type);
        warn_of_peer(
            fmt::format("{} 载荷解析失败", name),
            fmt::format("{} 载荷解析失败: {}（{}，关闭未认证的连接）", name, *error, observed_));
        co_return false;
      }
    }
    switch (frame.frame_type) {
      case FrameType::Register:
        if (role_.kind != ConnRole::Kind::None) break;
        co_return co_await serve_register(std::move(frame.payload));
      case FrameType::Heartbeat:
        if (!device) break;
        co_await serve_heartbeat();
        co_return true;
      case FrameType::ListDevices:
        if (auto user =
                co_await serve_list_devices(std::move(frame.payload), state_, own_, source_)) {
          co_return prove_user(*user);
        }
        co_return true;
      case FrameType::ConnectReq: {
        if (device) break;
        auto user = co_await serve_connect_req(std::move(frame.payload), state_, own_, observed_);
        role_ = ConnRole::controller();
        co_return !user || prove_user(*user);
      }
      case FrameType::ConnectAck:
        if (!device) break;
        co_await serve_host_connect_ack(std::move(frame.payload), state_, own_, source_);
        co_return true;
      case FrameType::LoginReq: {
        if (device) break;
        auto user = co_await serve_login(std::move(frame.payload), state_, own_, observed_);
        role_ = ConnRole::controller();
        co_return !user || prove_user(*user);
      }
      case FrameType::Bridge:
        warn_of_peer("Bridge", "控制连接收到 Bridge 帧（M3 起须走独立桥接连接），丢弃");
        co_return true;
      default: break;
    }
    const std::string_view name = protocol::frame_type_name(frame.frame_type);
    warn_of_peer(name, fmt::format("收到与角色不符的帧 {}，忽略", name));
    co_return true;
  }

 private:
  /// The connection has proved who it is: it leaves the unauthenticated ones.
  void prove() {
    trust_ = Trust::Proven;
    ticket_.end_handshake();
  }

  /// The connection's token (or sign-in) named the user `user_id`: it holds a place among the
  /// signed-in connections of its source and of that user from now on, and proves itself;
  /// false (end it) when either has all it may hold.
  bool prove_user(std::int64_t user_id) {
    if (!user_place_) {
      auto by_source = state_->controls_by_source->take(source_);
      if (!by_source) {
        warn_of_peer("来源的已登录控制连接已达上限",
                     fmt::format("来自 {} 的已登录控制连接已达上限 {}，关闭新的连接", source_,
                                 state_->controls_by_source->per_key()));
        return false;
      }
      auto by_user = state_->controls_by_user->take(std::to_string(user_id));
      if (!by_user) {
        warn_of_peer("用户的已登录控制连接已达上限",
                     fmt::format("用户 {} 的已登录控制连接已达上限 {}，关闭来自 {} 的新连接",
                                 user_id, state_->controls_by_user->per_key(), observed_));
        return false;
      }
      source_place_.emplace(std::move(*by_source));
      user_place_.emplace(std::move(*by_user));
    }
    prove();
    return true;
  }

  /// A warning this connection's frame of kind `kind` causes. Anyone can open connections
  /// and register a device never seen, so until a connection has proved itself its warnings
  /// are logged at most once a period of each kind and source; a proven peer's all are.
  void warn_of_peer(std::string_view kind, const std::string& line) {
    if (trust_ == Trust::Proven) {
      log::get("ov_gateway")->warn("{}", line);
      return;
    }
    state_->peer_warnings.warn(kind, source_, line);
  }

  enum class KeyCheck { Refused, Known, FirstUse };

  /// Whether `reg`'s key admits its device: the pass phrase's digest for any device; with a
  /// store also the digest recorded at the device's first registration, or any key for a
  /// device the store has never seen (its digest is recorded below).
  asio::awaitable<KeyCheck> admits(std::uint32_t device_id, Bytes32 token) {
    if (crypto::ct_equal(token, state_->shared_digest.bytes())) co_return KeyCheck::Known;
    if (!state_->store) co_return KeyCheck::Refused;
    auto check = [device_id, key = crypto::Secret32(token)](const Store& store) {
      return store.check_device_token(device_id, key.bytes());
    };
    crypto::wipe(token);
    auto verdict = co_await on_store(state_, std::move(check));
    if (!verdict) {
      log::get("ov_gateway")
          ->warn("设备 {} 凭据查询失败：{}", device_id, verdict.error().display());
      co_return KeyCheck::Refused;
    }
    switch (*verdict) {
      case DeviceTokenCheck::Match: co_return KeyCheck::Known;
      case DeviceTokenCheck::Unrecorded: co_return KeyCheck::FirstUse;
      case DeviceTokenCheck::Mismatch: break;
    }
    co_return KeyCheck::Refused;
  }

  /// Refuses the Register of `id` with RegisterAck 1.
  bool refuse_register(Bytes32& token) {
    crypto::wipe(token);
    (void)own_.send(protocol::make_frame(protocol::RegisterAck{1, std::nullopt}));
    return false;
  }

  asio::awaitable<bool> serve_register(Bytes payload) {
    const auto log = log::get("ov_gateway");
    auto reg = protocol::Register::decode(payload);
    crypto::wipe(payload);
    if (!reg) {
      warn_of_peer("Register 载荷解析失败",
                   fmt::format("Register 载荷解析失败: {}", reg.error().display()));
      co_return false;
    }
    const std::uint32_t id = reg->device_id;
    const KeyCheck key = co_await admits(id, reg->token);
    if (key == KeyCheck::Refused) {
      warn_of_peer("注册被拒", fmt::format("设备 {} 注册被拒：token 不匹配", id));
      co_return refuse_register(reg->token);
    }
    if (key == KeyCheck::FirstUse &&
        !state_->first_use.take(source_, site_of_observed(observed_), Clock::now())) {
      // Trust on first use is for a device's first start, not a way in for anyone with
      // device ids (or networks) to spare: the rest wait for the source's next period.
      if (co_await audit_failure(state_, source_, "anonymous", "register_deny",
                                 fmt::format("device {} from {}: 首次注册过频", id, observed_))) {
        warn_of_peer("首次注册过频",
                     fmt::format("设备 {} 首次注册被拒：来自 {} 的首次注册过频", id, source_));
      }
      co_return refuse_register(reg->token);
    }

    // Escaped and cut: the name goes into the registry, every device list and the store.
    const std::string name =
        reg->name.empty() ? fmt::format("host-{}", id) : printable_peer_text(reg->name);
    DeviceEntry entry{name,         "default", observed_,
                      Clock::now(), own_,      crypto::sha256(ByteView(reg->token))};
    // Another connection's registration of this device is replaced (and released here).
    (void)state_->devices.insert(id, std::move(entry));
    role_ = ConnRole::device(id);
    if (key == KeyCheck::Known) {
      prove();
    } else {
      // It proved nothing but its own registration: it keeps its place in its source's share.
      trust_ = Trust::FirstUse;
      ticket_.settle();
    }
    log->info("设备 {}({}) 已注册，观测地址 {}", id, name, observed_);

    if (state_->store) {
      auto record = [id, name, pubkey = reg->pubkey,
                     key = crypto::Secret32(reg->token)](const Store& store) {
        return store.upsert_device(id, name, pubkey, key.bytes());
      };
      if (auto recorded = co_await on_store(state_, std::move(record)); !recorded) {
        log->warn("设备 {} 落库失败: {}", id, recorded.error().display());
      }
      co_await audit(state_, fmt::format("device-{}", id), "register",
                     fmt::format("{} from {}", name, observed_));
    }
    crypto::wipe(reg->token);
    (void)own_.send(protocol::make_frame(protocol::RegisterAck{0, observed_}));
    co_return true;
  }

  asio::awaitable<void> serve_heartbeat() {
    // Only the connection that owns the registration renews it; a reaped device stays out.
    (void)state_->devices.touch(role_.device_id, own_, Clock::now());
    if (state_->store) {
      auto touch = [id = role_.device_id](const Store& store) { (void)store.touch_device(id); };
      co_await on_store(state_, std::move(touch));
    }
  }

  std::shared_ptr<GatewayState> state_;
  ControlSender own_;
  std::string observed_;
  std::string source_;
  admission::ConnectionTicket ticket_;
  std::optional<admission::KeyedPlace> source_place_;
  std::optional<admission::KeyedPlace> user_place_;
  Trust trust_ = Trust::None;
  ConnRole role_;
};

/// The control connection after its first frame, to its orderly end. Until it has proved
/// itself it reads frames only up to the first frame's limit, and must prove itself by
/// `deadline` unless it registered a device on first use; once signed in (and no host) it
/// ends after `timing.controller_idle` without a frame.
asio::awaitable<void> serve_control_connection(std::shared_ptr<tcp::socket> socket, Frame first,
                                               std::string observed, std::string source,
                                               std::shared_ptr<GatewayState> state,
                                               admission::ConnectionTicket ticket,
                                               Clock::time_point deadline) {
  // The first frame's reader kept nothing beyond that frame, so a new one goes on from here.
  GatewayFrameReader reader(*socket);
  const auto strand = co_await asio::this_coro::executor;
  ControlChannel channel =
      make_control_channel(state->limits.outbound_frames, state->limits.outbound_bytes,
                           connection_closer(strand, socket, observed));
  // On this task's strand: its writes start where the reads do.
  rt::Task<void> writer =
      rt::spawn_same_strand(strand, gateway_writer_task(socket, channel.receiver));
  const std::string peer = observed;
  ControlConnection connection(state, channel.sender, std::move(observed), std::move(source),
                               std::move(ticket));

  bool open = co_await connection.dispatch(std::move(first));
  while (open) {
    std::expected<Frame, transport::TransportError> frame;
    const Trust trust = connection.trust();
    const bool host = connection.role().kind == ConnRole::Kind::Device;
    connection.waiting(true);
    if (trust == Trust::Proven && host) {
      frame = co_await reader.read(control_frame_limits());
    } else if (trust == Trust::FirstUse) {
      frame = co_await reader.read(kUnauthenticatedLimits);
    } else {
      const bool proven = trust == Trust::Proven;
      const Clock::duration wait = proven ? state->timing.controller_idle : deadline - Clock::now();
      auto timed = co_await rt::with_timeout(
          wait, reader.read(proven ? control_frame_limits() : kUnauthenticatedLimits));
      if (!timed) {
        const std::chrono::duration<double> limit =
            proven ? state->timing.controller_idle : state->timing.unauthenticated_wait;
        if (proven) {
          log::get("ov_gateway")->debug("连接 {} 已 {:g} 秒未发来请求，关闭", peer, limit.count());
        } else {
          log::get("ov_gateway")
              ->debug("连接 {} 未在 {:g} 秒内完成认证，关闭", peer, limit.count());
        }
        break;
      }
      frame = std::move(*timed);
    }
    connection.waiting(false);
    if (!frame) break;
    open = co_await connection.dispatch(std::move(*frame));
  }

  co_await release_connection(state, connection.role(), channel.sender);
  channel.sender = ControlSender();
  // A clone left anywhere (a request racing this end) must not keep the writer waiting:
  // queued frames are still written, later sends fail.
  channel.receiver->close();
  (void)co_await writer.join();
}

}  // namespace

std::string observed_address(const tcp::endpoint& peer) {
  const asio::ip::address address = peer.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
  return fmt::format("{}:{}", address.to_string(), peer.port());
}

asio::awaitable<Result<void>> handle_gateway_connection(tcp::socket socket, tcp::endpoint peer,
                                                        std::shared_ptr<GatewayState> state,
                                                        admission::ConnectionTicket ticket) {
  const Clock::time_point deadline = Clock::now() + state->timing.unauthenticated_wait;
  std::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(Error(ec.message()));

  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  // While it waits for its peer, a newcomer may take its place when every place is taken:
  // its reads end as if the peer had closed.
  const auto strand = co_await asio::this_coro::executor;
  ticket.on_eviction([strand, weak = std::weak_ptr<tcp::socket>(shared)] {
    asio::post(strand, [weak] {
      auto open = weak.lock();
      if (!open) return;
      std::error_code ignored;
      open->shutdown(tcp::socket::shutdown_both, ignored);
      open->cancel(ignored);
    });
  });
  GatewayFrameReader reader(*shared);
  auto first =
      co_await rt::with_timeout(deadline - Clock::now(), reader.read(kUnauthenticatedLimits));
  ticket.waiting(false);
  if (!first) {
    log::get("ov_gateway")->debug("连接 {} 未按时发来首帧，关闭", observed_address(peer));
    co_return Result<void>{};
  }
  if (!*first) co_return Result<void>{};
  Frame frame = std::move(**first);

  if (frame.frame_type == FrameType::BridgeAttach) {
    co_return co_await serve_bridge_connection(std::move(*shared), std::move(frame.payload), state,
                                               std::move(ticket));
  }
  co_await serve_control_connection(shared, std::move(frame), observed_address(peer),
                                    admission::source_of(peer.address()), state, std::move(ticket),
                                    deadline);
  co_return Result<void>{};
}

}  // namespace ov::gateway
