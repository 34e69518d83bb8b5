#include "gateway/server/connection_handler.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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
#include "transport/keep_alive.h"

namespace ov::gateway {

namespace {

using asio::ip::tcp;
using protocol::Frame;
using protocol::FrameType;

/// The close hook of a control connection's channel: `closed` is set, so that the handler
/// reads nothing more (a peer that sent much would otherwise keep it reading what is
/// queued), and on the connection's strand both directions shut down and pending operations
/// are cancelled, so the handler sees its stream end and the writer stops. An overflow is
/// logged once; the reaper and a newer registration of the device log their own closes.
ConnectionCloser connection_closer(asio::any_io_executor strand, std::weak_ptr<tcp::socket> socket,
                                   std::string observed,
                                   std::shared_ptr<std::atomic<bool>> closed) {
  auto logged = std::make_shared<std::atomic<bool>>(false);
  return [strand = std::move(strand), socket = std::move(socket), observed = std::move(observed),
          logged, closed = std::move(closed)](CloseCause cause) {
    closed->store(true);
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

/// Users one control connection may act for, each charged a place among its connections: a
/// client switching accounts on one connection has room, a stolen token list does not.
constexpr std::size_t kUsersPerConnection = 8;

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
                    std::string source, std::string site, std::string network,
                    admission::LedgerPlace place)
      : state_(std::move(state)),
        own_(std::move(own)),
        observed_(std::move(observed)),
        source_(std::move(source)),
        site_(std::move(site)),
        network_(std::move(network)),
        place_(std::move(place)) {}

  ConnRole role() const { return role_; }
  Trust trust() const { return trust_; }

  /// Serves one frame; false ends the connection (a Register refused or unreadable, a
  /// malformed frame before the connection proved itself, a user the connection may not act
  /// for, a device list the store cannot read or its user's rate cannot fit).
  asio::awaitable<bool> dispatch(Frame frame) {
    // A place that found the kept ones full when the connection proved itself (or was taken
    // on trust) is tried again at each of its frames, a host's heartbeats among them.
    if (unkept_ && !stand(trust_ == Trust::Proven ? place_.prove() : place_.settle())) {
      co_return false;
    }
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
    const ChargeUser charge = [this](std::int64_t user_id) { return charge_user(user_id); };
    switch (frame.frame_type) {
      case FrameType::Register:
        if (role_.kind != ConnRole::Kind::None) break;
        co_return co_await serve_register(std::move(frame.payload));
      case FrameType::Heartbeat:
        if (!device) break;
        co_await serve_heartbeat();
        co_return true;
      case FrameType::ListDevices: {
        // A list the store cannot read, or past its user's rate, has no answer that says so:
        // the connection ends.
        auto listed =
            co_await serve_list_devices(std::move(frame.payload), state_, own_, source_, charge);
        co_return listed && !refused_;
      }
      case FrameType::ConnectReq:
        if (device) break;
        (void)co_await serve_connect_req(std::move(frame.payload), state_, own_, source_, charge);
        role_ = ConnRole::controller();
        co_return !refused_;
      case FrameType::ConnectAck:
        if (!device) break;
        co_await serve_host_connect_ack(std::move(frame.payload), state_, own_, source_);
        co_return true;
      case FrameType::LoginReq: {
        if (device) break;
        // The sign-in is the proof: the connection is charged before a token is issued.
        (void)co_await serve_login(std::move(frame.payload), state_, own_, observed_, source_,
                                   site_, network_, charge);
        role_ = ConnRole::controller();
        co_return !refused_;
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
  /// The connection has proved who it is: it leaves the unauthenticated ones and keeps its
  /// place under its source, out of a newcomer's reach once the ledger has room for it
  /// beside its reserve (until then it stays displaceable: stand()). False when it was
  /// displaced while it waited (for a store call, a password check, its turn): it then acts
  /// on nothing and ends.
  bool prove() {
    if (!stand(place_.prove())) return false;
    trust_ = Trust::Proven;
    return true;
  }

  /// Notes what the ledger made of the place: an unkept one is tried again at the next frame.
  /// False when it was displaced.
  bool stand(admission::Proof proof) {
    unkept_ = proof == admission::Proof::Unkept;
    return proof != admission::Proof::Evicted;
  }

  /// Whether the connection may act for the user `user_id`, whose token (or sign-in) it
  /// presented. A connection is charged for every user it names: the first takes its place
  /// among its source's signed-in connections, and each user a place among that user's, for
  /// as long as the connection is open; it proves itself. A user or source holding all the
  /// places it may, or one user more than kUsersPerConnection, ends the connection without
  /// its request running (`refused_`).
  bool charge_user(std::int64_t user_id) {
    if (user_places_.contains(user_id)) return true;
    if (!prove()) {
      refused_ = true;
      return false;
    }
    if (!source_place_) {
      auto by_source = state_->controls_by_source->take(source_);
      if (!by_source) {
        return refuse_user("来源的已登录控制连接已达上限",
                           fmt::format("来自 {} 的已登录控制连接已达上限 {}，关闭新的连接", source_,
                                       state_->controls_by_source->per_key()));
      }
      source_place_.emplace(std::move(*by_source));
    }
    if (user_places_.size() >= kUsersPerConnection) {
      return refuse_user("控制连接的用户数已达上限",
                         fmt::format("控制连接 {} 已为 {} 个用户服务，不再为用户 {} 服务，关闭",
                                     observed_, user_places_.size(), user_id));
    }
    auto by_user = state_->controls_by_user->take(std::to_string(user_id));
    if (!by_user) {
      return refuse_user("用户的已登录控制连接已达上限",
                         fmt::format("用户 {} 的已登录控制连接已达上限 {}，关闭来自 {} 的新连接",
                                     user_id, state_->controls_by_user->per_key(), observed_));
    }
    user_places_.emplace(user_id, std::move(*by_user));
    return true;
  }

  /// A request for a user the connection may not act for: a warning (a line a period of
  /// each kind and source) and the connection's end.
  bool refuse_user(std::string_view kind, const std::string& line) {
    state_->peer_warnings.warn(kind, source_, line);
    refused_ = true;
    return false;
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

  enum class KeyCheck {
    Refused,
    Known,
    FirstUse,
    Unreadable,  ///< the store could not say whose key it is: nothing was compared
  };

  /// Whether the store holds a row of a registration's device.
  enum class DeviceRow {
    Present,
    Absent,
    Unknown,  ///< the store could not tell (the pass phrase's key is served all the same)
  };

  /// A device served with the pass phrase's key while the store could neither tell nor write
  /// its row: what its row is written with, at a heartbeat once the store can.
  struct UnrecordedDevice {
    std::string name;
    Bytes32 pubkey{};
  };

  /// What a registration's key proves, and whether the store holds a row of its device.
  struct KeyVerdict {
    KeyCheck check = KeyCheck::Refused;
    DeviceRow row = DeviceRow::Unknown;
    /// Unreadable: why.
    std::string store_error = {};
  };

  /// Whether `reg`'s key admits its device: the pass phrase's digest for any device; with a
  /// store also the digest recorded at the device's first registration, or any key for a
  /// device the store has never seen (its digest is recorded below). With a store, the
  /// device's row is looked up for the pass phrase too: only a device without one needs
  /// writing at once. A store that cannot be read admits the pass phrase alone; any other key
  /// is Unreadable, not Refused.
  asio::awaitable<KeyVerdict> admits(std::uint32_t device_id, Bytes32 token) {
    const bool shared = crypto::ct_equal(token, state_->shared_digest.bytes());
    if (!state_->store) co_return KeyVerdict{shared ? KeyCheck::Known : KeyCheck::Refused};
    auto check = [device_id, key = crypto::Secret32(token)](const Store& store) {
      return store.check_device_token(device_id, key.bytes());
    };
    crypto::wipe(token);
    auto verdict = co_await on_store(state_, std::move(check));
    if (!verdict) {
      if (shared) co_return KeyVerdict{KeyCheck::Known};
      co_return KeyVerdict{KeyCheck::Unreadable, DeviceRow::Unknown, verdict.error().display()};
    }
    const DeviceRow row =
        *verdict == DeviceTokenCheck::Unrecorded ? DeviceRow::Absent : DeviceRow::Present;
    if (shared) co_return KeyVerdict{KeyCheck::Known, row};
    switch (*verdict) {
      case DeviceTokenCheck::Match: co_return KeyVerdict{KeyCheck::Known, row};
      case DeviceTokenCheck::Unrecorded: co_return KeyVerdict{KeyCheck::FirstUse, row};
      case DeviceTokenCheck::Mismatch: break;
    }
    co_return KeyVerdict{};
  }

  /// Writes the row of a registration's device that the store does not hold (`reg`'s key's
  /// digest with it) and the registration's audit `row` in one write. A failure is a WARN
  /// "设备 {} 落库失败: {}" (anyone can cause it: a line a period of each source). False when
  /// the registration may not be served: the store has no row of the device and could not
  /// write one, which would leave the id to anyone's first use meanwhile. The pass phrase's
  /// key, when the store could not tell whether the row exists, is served all the same: its
  /// row waits for a heartbeat (write_unrecorded_row), and no first use takes an id that is
  /// registered meanwhile.
  asio::awaitable<bool> record_device(const protocol::Register* reg, std::string name,
                                      DeviceRow present, std::optional<PrincipalRow> row) {
    const std::uint32_t id = reg->device_id;
    auto record = [id, name, pubkey = reg->pubkey,
                   key = crypto::Secret32(reg->token)](const StoreWrites& writes) {
      return writes.upsert_device(id, name, pubkey, key.bytes());
    };
    auto recorded = co_await write_with_row(state_, std::move(row), std::move(record));
    if (recorded) co_return true;
    warn_of_peer("设备落库失败",
                 fmt::format("设备 {} 落库失败: {}", id, recorded.error().display()));
    if (present != DeviceRow::Unknown) co_return false;
    unrecorded_.emplace(UnrecordedDevice{std::move(name), reg->pubkey});
    co_return true;
  }

  /// Writes the row of the device this connection registered without one (record_device),
  /// with the pass phrase's key. A failure says nothing more than the registration's line: the
  /// next heartbeat tries again.
  asio::awaitable<void> write_unrecorded_row() {
    auto record = [id = role_.device_id, name = unrecorded_->name, pubkey = unrecorded_->pubkey,
                   key = state_->shared_digest](const StoreWrites& writes) {
      return writes.upsert_device(id, name, pubkey, key.bytes());
    };
    if (co_await write_store(state_, std::move(record))) unrecorded_.reset();
  }

  /// Refuses the Register of `id` with RegisterAck 1.
  bool refuse_register(Bytes32& token) {
    crypto::wipe(token);
    (void)own_.send(protocol::make_frame(protocol::RegisterAck{1, std::nullopt}));
    return false;
  }

  /// A registration of a device served within the spacing: a host registers again seconds
  /// after its link ended at the soonest, so this is a client replaying the device's key.
  /// Closed without an answer, as a full source is; its line a period of the source at most.
  bool refuse_too_soon(protocol::Register& reg) {
    crypto::wipe(reg.token);
    state_->peer_warnings.warn(
        "设备注册过频", source_,
        fmt::format("设备 {} 注册过频（每 {:g} 秒至多一次），关闭来自 {} 的连接", reg.device_id,
                    std::chrono::duration<double>(state_->timing.registration_spacing).count(),
                    observed_));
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
    // Served a moment ago (only a key holder is served): refused before its key costs a store
    // call, as it would be after.
    if (state_->device_registrations.recent(id, Clock::now())) co_return refuse_too_soon(*reg);
    // Its store calls take their turn among its source's registrations.
    const SourceGates::Pass turn = co_await state_->registrations.enter(source_);
    const KeyVerdict verdict = co_await admits(id, reg->token);
    const KeyCheck key = verdict.check;
    if (key == KeyCheck::Unreadable) {
      // The key was never compared: the line blames the store, and the host tries again.
      warn_of_peer("注册凭据查询失败",
                   fmt::format("设备 {} 注册被拒：凭据查询失败（存储无法读取，未比对密钥）：{}", id,
                               verdict.store_error));
      co_return refuse_register(reg->token);
    }
    if (key == KeyCheck::Refused) {
      warn_of_peer("注册被拒", fmt::format("设备 {} 注册被拒：token 不匹配", id));
      co_return refuse_register(reg->token);
    }
    // Displaced while it waited, it registers nothing and closes nobody. What it proved is
    // taken once it is registered.
    if (!stand(key == KeyCheck::Known ? place_.prove() : place_.settle())) {
      crypto::wipe(reg->token);
      co_return false;
    }
    // A device with a row registers with its recorded key: a first use of an id registered
    // now is another key taking the device's id (one served without a row has none yet).
    if (key == KeyCheck::FirstUse && state_->devices.route(id)) {
      warn_of_peer("注册被拒",
                   fmt::format("设备 {} 注册被拒：该设备已在线，新密钥不能首次注册", id));
      co_return refuse_register(reg->token);
    }
    const Clock::time_point now = Clock::now();
    if (key == KeyCheck::FirstUse && !state_->first_use.take(source_, site_, now)) {
      // Trust on first use is for a device's first start, not a way in for anyone with
      // device ids (or networks) to spare: the rest wait for the source's next period.
      if (co_await audit_failure(state_, source_, "anonymous", "register_deny",
                                 fmt::format("device {} from {}: 首次注册过频", id, observed_))) {
        warn_of_peer("首次注册过频",
                     fmt::format("设备 {} 首次注册被拒：来自 {} 的首次注册过频", id, source_));
      }
      co_return refuse_register(reg->token);
    }
    // Spaced only once it is served (a refusal above leaves the device free to register):
    // the take is the check, so of two racing registrations one is served, and the other
    // gives its first-use grant back. One whose row cannot be written below stays spaced: a
    // host retries later than the spacing, a replay of the key costs a write a spacing.
    if (!state_->device_registrations.take(id, now)) {
      if (key == KeyCheck::FirstUse) state_->first_use.give_back(source_, site_);
      co_return refuse_too_soon(*reg);
    }

    // Escaped and cut: the name goes into the registry, every device list and the store.
    const std::string name =
        reg->name.empty() ? fmt::format("host-{}", id) : printable_peer_text(reg->name);
    // A line and a row a period for each device; the rest in its summary.
    std::optional<PrincipalRow> row =
        principal_row(*state_, fmt::format("device-{}", id), "register",
                      fmt::format("{} from {}", name, observed_));
    // A device without a row is recorded before it is served: until its key's digest is on
    // disk, any key would be taken for its id's first use. Refused, it registered nothing.
    if (state_->store && verdict.row != DeviceRow::Present) {
      const bool recorded = co_await record_device(&*reg, name, verdict.row, row);
      if (!recorded) {
        if (key == KeyCheck::FirstUse) state_->first_use.give_back(source_, site_);
        co_return refuse_register(reg->token);
      }
    }
    DeviceEntry entry{name,         "default", observed_,
                      Clock::now(), own_,      crypto::sha256(ByteView(reg->token)),
                      nullptr};
    crypto::wipe(reg->token);
    Registration registered = state_->devices.insert(id, std::move(entry));
    role_ = ConnRole::device(id);
    // Taken on trust, it proved nothing but its own registration: it keeps its place in its
    // source's share.
    trust_ = key == KeyCheck::FirstUse ? Trust::FirstUse : Trust::Proven;
    if (registered.dropped) {
      // At most one connection besides the newest a device: the one before the replaced one
      // ends now (its orderly end leaves the newer registration alone).
      registered.dropped->sender.close(CloseCause::Replaced);
      registered.dropped.reset();
    }
    if (state_->store && verdict.row == DeviceRow::Present) {
      // A known device's row changes only in name and last-seen time: they go with the
      // heartbeats' batch.
      state_->store_writer->note_seen(id, state_->store->now(), name);
      if (row) co_await write_row(state_, *row);
    }
    if (row) {
      log->info("设备 {}({}) 已注册，观测地址 {}", id, name, observed_);
      if (registered.replaced) {
        log->info("设备 {} 在新连接 {} 上重新注册，旧连接留作备用", id, observed_);
      }
    }
    (void)own_.send(protocol::make_frame(protocol::RegisterAck{0, observed_}));
    co_return true;
  }

  asio::awaitable<void> serve_heartbeat() {
    // A host beats every 30 s; beats closer together than the spacing are read and dropped.
    const Clock::time_point now = Clock::now();
    if (last_beat_ && now - *last_beat_ < state_->timing.heartbeat_spacing) co_return;
    last_beat_ = now;
    // Only the connection that owns the registration renews it; a reaped device stays out.
    (void)state_->devices.touch(role_.device_id, own_, now);
    if (!state_->store) co_return;
    // The store's row is renewed all the same, with the others' once a period.
    state_->store_writer->note_seen(role_.device_id, state_->store->now());
    // Once its row stands, the id stays the pass phrase's after the device goes.
    if (unrecorded_) co_await write_unrecorded_row();
  }

  std::shared_ptr<GatewayState> state_;
  ControlSender own_;
  std::string observed_;
  std::string source_;
  /// The site the source belongs to (admission::site_of): its sources share a first-use quota.
  std::string site_;
  /// The network the site belongs to (admission::network_of): its sites share a turn of the
  /// password checks.
  std::string network_;
  admission::LedgerPlace place_;
  std::optional<admission::KeyedPlace> source_place_;
  /// The users this connection acts for, each with its place among the user's connections.
  std::map<std::int64_t, admission::KeyedPlace> user_places_;
  /// A request named a user the connection may not act for: it ends.
  bool refused_ = false;
  std::optional<Clock::time_point> last_beat_;
  /// The device registered without its row, until a heartbeat writes it.
  std::optional<UnrecordedDevice> unrecorded_;
  Trust trust_ = Trust::None;
  /// Its place proved itself or settled while the kept places left no room: still evictable.
  bool unkept_ = false;
  ConnRole role_;
};

/// How long a host's connection may send nothing.
Clock::duration host_silence(const GatewayTiming& timing) {
  return timing.silence_limit + timing.reaper_period;
}

/// How long a control connection's next frame may take and how large it may be, by what it
/// has proved: a host (proven or taken on trust) must send something within its silence
/// limit and one reaper period (the reaper, which looks once a period, closes a silent host
/// first and says why; this ends what it does not own), a signed-in controller within its
/// idle time, a connection that proved nothing by its deadline.
struct NextFrame {
  Clock::duration wait;
  FrameLimits limits;
};

NextFrame next_frame(Trust trust, bool host, const GatewayTiming& timing,
                     Clock::time_point deadline) {
  const FrameLimits proven = control_frame_limits();
  if (host) {
    return {host_silence(timing), trust == Trust::Proven ? proven : kUnauthenticatedLimits};
  }
  if (trust == Trust::Proven) return {timing.controller_idle, proven};
  return {deadline - Clock::now(), kUnauthenticatedLimits};
}

/// The DEBUG line of a connection whose next frame did not come in time.
void log_silence(const std::string& peer, Trust trust, bool host, const GatewayTiming& timing) {
  const auto log = log::get("ov_gateway");
  using Seconds = std::chrono::duration<double>;
  if (host) {
    log->debug("设备连接 {} 已 {:g} 秒未发来任何帧，关闭", peer,
               Seconds(host_silence(timing)).count());
  } else if (trust == Trust::Proven) {
    log->debug("连接 {} 已 {:g} 秒未发来请求，关闭", peer, Seconds(timing.controller_idle).count());
  } else {
    log->debug("连接 {} 未在 {:g} 秒内完成认证，关闭", peer,
               Seconds(timing.unauthenticated_wait).count());
  }
}

/// The end of a control connection, however it comes: its frame loop's orderly end, or an
/// abort unwinding its task (displaced by a newcomer). The destructor hands the connection's
/// registry entry and pending bridges to a task of their own (release_connection), so that
/// both ends take the same road and no dead sender stays in the registry until the reaper.
/// Its places and charges go with the connection's own members.
class ConnectionEnd {
 public:
  ConnectionEnd(asio::any_io_executor executor, std::shared_ptr<GatewayState> state,
                const ControlConnection& connection, ControlSender sender)
      : executor_(std::move(executor)),
        state_(std::move(state)),
        connection_(connection),
        sender_(std::move(sender)) {}
  ConnectionEnd(const ConnectionEnd&) = delete;
  ConnectionEnd& operator=(const ConnectionEnd&) = delete;
  ~ConnectionEnd() {
    (void)rt::spawn(executor_,
                    release_connection(std::move(state_), connection_.role(), std::move(sender_)));
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<GatewayState> state_;
  const ControlConnection& connection_;
  ControlSender sender_;
};

/// The control connection after its first frame, to its orderly end. Each next frame has
/// its deadline (next_frame); a host's socket gets the keep-alive once it has registered.
/// Displaced (its task aborted), it ends where it is: its writer is aborted with it, the
/// socket closes, and what it registered goes as at an orderly end (ConnectionEnd).
asio::awaitable<void> serve_control_connection(std::shared_ptr<tcp::socket> socket, Frame first,
                                               std::string observed, std::string source,
                                               std::string site, std::string network,
                                               std::shared_ptr<GatewayState> state,
                                               admission::LedgerPlace place,
                                               Clock::time_point deadline) {
  // The first frame's reader kept nothing beyond that frame, so a new one goes on from here.
  GatewayFrameReader reader(*socket);
  const auto strand = co_await asio::this_coro::executor;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  const ConnectionCloser closer = connection_closer(strand, socket, observed, closed);
  ControlChannel channel =
      make_control_channel(state->limits.outbound_frames, state->limits.outbound_bytes, closer);
  limit_send_buffer(*socket, state->limits.control_send_buffer);
  // On this task's strand: its writes start where the reads do.
  rt::AbortOnDrop<void> writer(rt::spawn_same_strand(
      strand, gateway_writer_task(socket, channel.receiver, std::move(channel.charge), closer)));
  const std::string peer = observed;
  ControlConnection connection(state, channel.sender, std::move(observed), std::move(source),
                               std::move(site), std::move(network), std::move(place));
  {
    const ConnectionEnd end(strand, state, connection, channel.sender);
    bool open = co_await connection.dispatch(std::move(first));
    bool kept_alive = false;
    while (open && !closed->load()) {
      const Trust trust = connection.trust();
      const bool host = connection.role().kind == ConnRole::Kind::Device;
      if (host && !std::exchange(kept_alive, true)) {
        // A host whose machine went away without closing is noticed before its silence ends.
        // A failure leaves the socket working, only without the check.
        (void)transport::apply_keep_alive(socket->native_handle(), state->timing.keep_alive);
      }
      const NextFrame next = next_frame(trust, host, state->timing, deadline);
      // Past its deadline nothing more is read, not even frames already waiting: a stranger
      // with frames queued behind a sign-in delay would otherwise chain delay after delay.
      std::expected<std::expected<Frame, transport::TransportError>, rt::Elapsed> frame =
          std::unexpected(rt::Elapsed{});
      if (next.wait > Clock::duration::zero()) {
        frame = co_await rt::with_timeout(next.wait, reader.read(next.limits));
      }
      if (!frame) {
        log_silence(peer, trust, host, state->timing);
        break;
      }
      if (!*frame) break;
      open = co_await connection.dispatch(std::move(**frame));
    }
  }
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
                                                        admission::LedgerPlace place) {
  const Clock::time_point deadline = Clock::now() + state->timing.unauthenticated_wait;
  std::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(Error(ec.message()));

  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  GatewayFrameReader reader(*shared);
  auto first =
      co_await rt::with_timeout(deadline - Clock::now(), reader.read(kUnauthenticatedLimits));
  if (!first) {
    log::get("ov_gateway")->debug("连接 {} 未按时发来首帧，关闭", observed_address(peer));
    co_return Result<void>{};
  }
  if (!*first) co_return Result<void>{};
  Frame frame = std::move(**first);

  if (frame.frame_type == FrameType::BridgeAttach) {
    co_return co_await serve_bridge_connection(std::move(*shared), std::move(frame.payload), state,
                                               std::move(place));
  }
  const asio::ip::address address = peer.address();
  co_await serve_control_connection(shared, std::move(frame), observed_address(peer),
                                    admission::source_of(address), admission::site_of(address),
                                    admission::network_of(address), state, std::move(place),
                                    deadline);
  co_return Result<void>{};
}

}  // namespace ov::gateway
