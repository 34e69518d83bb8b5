#include "gateway/server/connection_handler.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>

#include "base/peer_text.h"
#include "crypto/hash.h"
#include "crypto/secret.h"
#include "gateway/server/bridge/bridge_attach.h"
#include "gateway/server/control/connect_request.h"
#include "gateway/server/control/device_list.h"
#include "gateway/server/control/sign_in.h"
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
/// and the writer stops. Logged once.
std::function<void()> overflow_closer(asio::any_io_executor strand,
                                      std::weak_ptr<tcp::socket> socket, std::string observed) {
  auto logged = std::make_shared<std::atomic<bool>>(false);
  return [strand = std::move(strand), socket = std::move(socket), observed = std::move(observed),
          logged] {
    if (!logged->exchange(true)) {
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

/// A control connection: its role and what its frames need.
class ControlConnection {
 public:
  ControlConnection(std::shared_ptr<GatewayState> state, ControlSender own, std::string observed)
      : state_(std::move(state)), own_(std::move(own)), observed_(std::move(observed)) {}

  ConnRole role() const { return role_; }

  /// Serves one frame; false ends the connection (only a Register refused or unreadable).
  asio::awaitable<bool> dispatch(Frame frame) {
    const auto log = log::get("ov_gateway");
    const bool device = role_.kind == ConnRole::Kind::Device;
    switch (frame.frame_type) {
      case FrameType::Register:
        if (role_.kind != ConnRole::Kind::None) break;
        co_return co_await serve_register(std::move(frame.payload));
      case FrameType::Heartbeat:
        if (!device) break;
        co_await serve_heartbeat();
        co_return true;
      case FrameType::ListDevices:
        co_await serve_list_devices(std::move(frame.payload), state_, own_);
        co_return true;
      case FrameType::ConnectReq:
        if (device) break;
        co_await serve_connect_req(std::move(frame.payload), state_, own_, observed_);
        role_ = ConnRole::controller();
        co_return true;
      case FrameType::ConnectAck:
        if (!device) break;
        co_await serve_host_connect_ack(std::move(frame.payload), state_, own_);
        co_return true;
      case FrameType::LoginReq:
        if (device) break;
        co_await serve_login(std::move(frame.payload), state_, own_, observed_);
        role_ = ConnRole::controller();
        co_return true;
      case FrameType::Bridge:
        log->warn("控制连接收到 Bridge 帧（M3 起须走独立桥接连接），丢弃");
        co_return true;
      default: break;
    }
    log->warn("收到与角色不符的帧 {}，忽略", protocol::frame_type_name(frame.frame_type));
    co_return true;
  }

 private:
  /// Whether `reg`'s key admits its device: the pass phrase's digest for any device; with a
  /// store also the digest recorded at the device's first registration, or any key for a
  /// device the store has never seen (its digest is recorded below).
  asio::awaitable<bool> admits(std::uint32_t device_id, Bytes32 token) {
    if (crypto::ct_equal(token, state_->shared_digest.bytes())) co_return true;
    if (!state_->store) co_return false;
    auto check = [device_id, key = crypto::Secret32(token)](const Store& store) {
      return store.check_device_token(device_id, key.bytes());
    };
    crypto::wipe(token);
    auto verdict = co_await on_store(state_, std::move(check));
    if (!verdict) {
      log::get("ov_gateway")
          ->warn("设备 {} 凭据查询失败：{}", device_id, verdict.error().display());
      co_return false;
    }
    co_return *verdict != DeviceTokenCheck::Mismatch;
  }

  asio::awaitable<bool> serve_register(Bytes payload) {
    const auto log = log::get("ov_gateway");
    auto reg = protocol::Register::decode(payload);
    crypto::wipe(payload);
    if (!reg) {
      log->warn("Register 载荷解析失败: {}", reg.error().display());
      co_return false;
    }
    const std::uint32_t id = reg->device_id;
    if (!co_await admits(id, reg->token)) {
      crypto::wipe(reg->token);
      log->warn("设备 {} 注册被拒：token 不匹配", id);
      (void)own_.send(protocol::make_frame(protocol::RegisterAck{1, std::nullopt}));
      co_return false;
    }

    // Escaped and cut: the name goes into the registry, every device list and the store.
    const std::string name =
        reg->name.empty() ? fmt::format("host-{}", id) : printable_peer_text(reg->name);
    DeviceEntry entry{name,         "default", observed_,
                      Clock::now(), own_,      crypto::sha256(ByteView(reg->token))};
    // Another connection's registration of this device is replaced (and released here).
    (void)state_->devices.insert(id, std::move(entry));
    role_ = ConnRole::device(id);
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
  ConnRole role_;
};

/// The control connection after its first frame, to its orderly end.
asio::awaitable<void> serve_control_connection(std::shared_ptr<tcp::socket> socket, Frame first,
                                               std::string observed,
                                               std::shared_ptr<GatewayState> state) {
  // The first frame's reader kept nothing beyond that frame, so a new one goes on from here.
  GatewayFrameReader reader(*socket);
  const auto strand = co_await asio::this_coro::executor;
  ControlChannel channel = make_control_channel(state->limits.outbound_frames,
                                                overflow_closer(strand, socket, observed));
  // On this task's strand: its writes start where the reads do.
  rt::Task<void> writer =
      rt::spawn_same_strand(strand, gateway_writer_task(socket, channel.receiver));
  ControlConnection connection(state, channel.sender, std::move(observed));

  bool open = co_await connection.dispatch(std::move(first));
  while (open) {
    auto frame = co_await reader.read(control_frame_limits());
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

std::optional<FirstFrameSlot> FirstFrameSlot::take(std::shared_ptr<GatewayState> state) {
  std::size_t taken = state->awaiting_first_frame.load();
  do {
    if (taken >= state->limits.awaiting_first_frame) return std::nullopt;
  } while (!state->awaiting_first_frame.compare_exchange_weak(taken, taken + 1));
  return FirstFrameSlot(std::move(state));
}

void FirstFrameSlot::release() {
  if (state_) state_->awaiting_first_frame.fetch_sub(1);
  state_.reset();
}

std::string observed_address(const tcp::endpoint& peer) {
  const asio::ip::address address = peer.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
  return fmt::format("{}:{}", address.to_string(), peer.port());
}

asio::awaitable<Result<void>> handle_gateway_connection(tcp::socket socket, tcp::endpoint peer,
                                                        std::shared_ptr<GatewayState> state,
                                                        FirstFrameSlot slot) {
  std::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(Error(ec.message()));

  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  GatewayFrameReader reader(*shared);
  auto first =
      co_await rt::with_timeout(state->timing.first_frame_wait, reader.read(kFirstFrameLimits));
  slot.release();
  if (!first) {
    log::get("ov_gateway")->debug("连接 {} 未按时发来首帧，关闭", observed_address(peer));
    co_return Result<void>{};
  }
  if (!*first) co_return Result<void>{};
  Frame frame = std::move(**first);

  if (frame.frame_type == FrameType::BridgeAttach) {
    co_return co_await serve_bridge_connection(std::move(*shared), std::move(frame.payload), state);
  }
  co_await serve_control_connection(shared, std::move(frame), observed_address(peer), state);
  co_return Result<void>{};
}

}  // namespace ov::gateway
