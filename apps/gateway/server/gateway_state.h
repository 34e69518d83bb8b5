#pragma once
// The shared state of one running gateway: the device registry, the pending bridges, the
// two keys derived from the pass phrase, the optional store and the session counter. One
// per server start, shared by the accept loop, the reaper and every connection task.
//
// Each table has its own mutex, held only for the table operation itself: never while a
// frame is queued or written, never across an await, never around a store call. Entries
// taken out of a table are released by the caller, outside the lock.

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "admission/keyed_places.h"
#include "admission/ledger.h"
#include "base/bytes.h"
#include "crypto/secret.h"
#include "gateway/server/audit_failure_lines.h"
#include "gateway/server/bridge/relay_registry.h"
#include "gateway/server/control/control_channel.h"
#include "gateway/server/control/known_sign_ins.h"
#include "gateway/server/control/session_bounds.h"
#include "gateway/server/control/sign_in_throttle.h"
#include "gateway/server/failure_audit.h"
#include "gateway/server/gateway_timing.h"
#include "gateway/server/password_checks/async_gate.h"
#include "gateway/server/peer_limits/first_use_quota.h"
#include "gateway/server/peer_limits/peer_warnings.h"
#include "gateway/server/peer_limits/registration_spacing.h"
#include "gateway/server/peer_limits/source_gates.h"
#include "gateway/server/store_writer.h"
#include "gateway/server/user_limits/allowance.h"
#include "gateway/server/user_limits/user_accounts.h"
#include "gateway/store/store.h"
#include "log/throttle.h"
#include "runtime/oneshot.h"

namespace ov::gateway {

class Store;

using Clock = std::chrono::steady_clock;

/// One registered device, stored under its device id.
struct DeviceEntry {
  /// The Register name, or "host-{id}" when it was empty.
  std::string name;
  /// Always "default" in memory; the store keeps the device's real group.
  std::string group;
  /// The control connection's peer address ("a.b.c.d:port", "[v6]:port").
  std::optional<std::string> observed_addr;
  /// Register, then each Heartbeat of the owning connection.
  Clock::time_point last_heartbeat;
  /// The owning control connection.
  ControlSender sender;
  /// SHA-256 of the credential key the device was admitted with; its bridge connections must
  /// present the same key.
  Bytes32 key_digest{};
  /// The connection that held the registration before this one, kept open: when this one
  /// ends, the registration goes back to it. A host that registers again after losing its
  /// link leaves its dead connection here until that ends by its silence; a client that
  /// registers the device's key again and closes hands the device back, which stays listed.
  std::unique_ptr<DeviceEntry> standby;
};

/// A device as a listing sees it.
struct ListedDevice {
  std::uint32_t device_id = 0;
  std::string name;
  std::string group;
  std::optional<std::string> observed_addr;
};

/// A silent device the reaper removed.
struct ReapedDevice {
  std::uint32_t device_id = 0;
  std::string name;
  /// Its control connection, to be closed so that the device registers anew.
  ControlSender sender;
  /// Its standby's connection, if any, closed with it.
  std::optional<ControlSender> standby;
};

/// What a registration did to the entry already stored under its device id.
struct Registration {
  /// An entry was there: it is the new one's standby now.
  bool replaced = false;
  /// The standby before it, which gives way: its connection is to be closed.
  std::optional<DeviceEntry> dropped;
};

/// What a connection request needs of its target.
struct DeviceRoute {
  ControlSender sender;
  Bytes32 key_digest{};
};

class DeviceRegistry {
 public:
  /// Stores `entry` under `device_id`. The entry it replaces becomes its standby; the
  /// standby before that is handed back (Registration::dropped).
  Registration insert(std::uint32_t device_id, DeviceEntry entry);
  /// Renews the heartbeat of `connection`, the owner of the entry under `device_id` or its
  /// standby. False when it is neither.
  bool touch(std::uint32_t device_id, const ControlSender& connection, Clock::time_point now);
  /// The end of `connection`: when it owns the entry under `device_id`, the entry goes to its
  /// standby, or leaves the registry and is returned when there is none; a standby is
  /// forgotten. Nothing is returned unless the device is no longer listed.
  std::optional<DeviceEntry> remove_owned(std::uint32_t device_id, const ControlSender& connection);
  /// Removes every entry silent for more than `limit` at `now` (its heartbeat is checked at
  /// the removal itself, so a fresh registration is never taken), its standby with it.
  std::vector<ReapedDevice> reap(Clock::time_point now, Clock::duration limit);
  /// The sender and admitted key of the device, if registered.
  std::optional<DeviceRoute> route(std::uint32_t device_id) const;
  /// Every entry, in the map's own order.
  std::vector<ListedDevice> list() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, DeviceEntry> entries_;
};

/// The bridge connection of one side, waiting in its slot.
struct BridgeSide {
  asio::ip::tcp::socket socket;
  /// Fired (or dropped) to end its handler's wait.
  rt::OneShotSender<void> paired;
  /// Tells this attach from a later one in the same slot.
  std::uint64_t attach_id = 0;
  /// The connection's place under its source: it goes with the socket, into the relay too.
  admission::LedgerPlace place;
};

/// Who asked for a session: the principal's user id (0 for the built-in administrator).
struct Requester {
  std::int64_t user_id = 0;
};

/// An accepted connection request whose two bridge connections are awaited.
struct PendingBridge {
  std::optional<BridgeSide> ctrl_bridge;
  std::optional<BridgeSide> host_bridge;
  /// The requester's control connection; the host's answer goes there.
  ControlSender ctrl_sender;
  /// The target device's control connection; only it may answer.
  ControlSender host_sender;
  std::uint32_t device_id = 0;
  Requester requester;
  /// SHA-256 of the key the target device was admitted with.
  Bytes32 host_key_digest{};
  /// A side's wait for its partner has run out (the bridge stays pending meanwhile).
  bool partner_missed = false;
  /// The target device has answered with status 0.
  bool answered = false;
  /// When the request ends unless it has moved on: the host's answer is due by then; once
  /// answered, the next bridge connection (never while one waits in its slot).
  Clock::time_point expires{};
  /// The request's place among its user's open ones.
  OpenRequest open_request;
  /// The session's places among its user's and its device's live ones: they go into the
  /// relay with the pair.
  LiveSession live;
};

/// A pending bridge taken out of the table, with its session id.
struct RemovedBridge {
  std::uint32_t session_id = 0;
  PendingBridge bridge;
};

/// The two bridge connections of a session, taken out of `pending` when the second arrived.
struct PairedBridge {
  std::uint32_t session_id = 0;
  BridgeSide ctrl;
  BridgeSide host;
  /// Held until the relay ends.
  LiveSession live;
};

enum class AttachOutcome {
  NoSession,  ///< nothing pending under the id (side given back)
  Refused,    ///< the attach does not belong to this session (side given back)
  Duplicate,  ///< the role's slot is taken (side given back)
  NoRoom,     ///< it belongs, but its place cannot be kept beside the reserve (side given back)
  Waiting,    ///< the side is in its slot, its partner is awaited
  Paired,     ///< both slots filled: the pair is handed out
};

struct AttachResult {
  AttachOutcome outcome = AttachOutcome::NoSession;
  /// The attaching side, given back unless it is now in a slot or in the pair.
  std::optional<BridgeSide> own;
  /// Paired: both sides; the bridge's sender clones are in `released`.
  std::optional<PairedBridge> pair;
  std::optional<PendingBridge> released;
};

/// What a look at a pending bridge's deadline found.
struct Expiry {
  enum class Kind {
    Gone,        ///< nothing pending under the id any more
    Later,       ///< not due: look again at `next`
    Unanswered,  ///< the host did not answer in time: taken out, in `bridge`
    Unattached,  ///< answered, but no bridge connection came in time: taken out, in `bridge`
  };
  Kind kind = Kind::Gone;
  Clock::time_point next{};
  std::optional<PendingBridge> bridge;
};

/// What the target device's ConnectAck found.
struct HostAnswer {
  /// The requester's connection, to forward the answer to.
  ControlSender ctrl_sender;
  /// The bridge released by a refusal (status other than 0).
  std::optional<PendingBridge> released;
};

class PendingBridges {
 public:
  /// Stores `bridge` under `session_id`; returns the bridge it replaced.
  std::optional<PendingBridge> insert(std::uint32_t session_id, PendingBridge bridge);
  /// Removes and returns the bridge under `session_id`.
  std::optional<PendingBridge> take(std::uint32_t session_id);
  /// The answer of `answering` to `session_id`: nullopt unless a bridge is pending there and
  /// `answering` is its target device's connection. A status other than 0 removes the
  /// bridge (it comes back in `released`); the first 0 gives it until `attach_by` for a
  /// bridge connection.
  std::optional<HostAnswer> answer(std::uint32_t session_id, const ControlSender& answering,
                                   std::uint8_t status, Clock::time_point attach_by);
  /// Puts `side` into the `role` slot (1 controller, 2 host) of the bridge under
  /// `session_id` when `belongs(bridge)` holds and the slot is free: only then has the attach
  /// proved itself, and its place is proved as it goes in (NoRoom when it cannot be kept).
  /// Filling the slot, seeing both filled and taking the bridge out happen in one hold of
  /// the lock.
  AttachResult attach(std::uint32_t session_id, std::uint8_t role, BridgeSide side,
                      const std::function<bool(const PendingBridge&)>& belongs);
  /// Takes the side of attach `attach_id` back out of its slot after its wait ran out; the
  /// bridge stays pending until `attach_by` for a new attach, marked `partner_missed`.
  /// Nullopt when it is no longer there.
  std::optional<BridgeSide> take_side(std::uint32_t session_id, std::uint8_t role,
                                      std::uint64_t attach_id, Clock::time_point attach_by);
  /// Takes the bridge under `session_id` out when it is due at `now`: unanswered past its
  /// expiry, or answered, past its expiry and with no side in a slot. The next look is its
  /// expiry, or at most `attach_wait` on while its host has not answered or a side waits.
  Expiry expire(std::uint32_t session_id, Clock::time_point now, Clock::duration attach_wait);
  /// Whether a bridge is pending under `session_id`.
  bool contains(std::uint32_t session_id) const;
  /// The session ids pending now.
  std::vector<std::uint32_t> ids() const;
  /// Whether the `role` slot of the bridge under `session_id` holds a connection.
  bool has_side(std::uint32_t session_id, std::uint8_t role) const;
  /// Removes every bridge that `connection` requested or is the target of.
  std::vector<RemovedBridge> remove_of_connection(const ControlSender& connection);
  /// The session ids of those bridges.
  std::vector<std::uint32_t> ids_of_connection(const ControlSender& connection) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, PendingBridge> bridges_;
};

/// The role a control connection has taken.
struct ConnRole {
  enum class Kind { None, Device, Controller };
  Kind kind = Kind::None;
  /// The device id of a Device connection.
  std::uint32_t device_id = 0;

  static ConnRole device(std::uint32_t id) { return {Kind::Device, id}; }
  static ConnRole controller() { return {Kind::Controller, 0}; }
};

/// Who presented a token: a store user or the built-in administrator.
struct Principal {
  std::string name;
  /// 0 for the built-in administrator.
  std::int64_t user_id = 0;
  bool is_admin = false;
};

/// Charges a control connection for the user (`user_id`, 0 for the built-in administrator)
/// that a request's token names, before the request runs: false when the connection may not
/// act for that user, and the request is then neither served nor answered.
using ChargeUser = std::function<bool(std::int64_t user_id)>;

/// Checks the password of the user named `user` in `store` (Store::verify_login): the user
/// on a match, nullopt on none, an error when the store fails. Runs on the blocking pool.
using PasswordCheck = std::function<Result<std::optional<UserAuth>>(
    const Store& store, std::string_view user, std::string_view password)>;

/// What a server runs with besides its address.
struct GatewaySetup {
  /// SHA-256 of the pass phrase's text: the key hosts register with.
  crypto::Secret32 shared_digest;
  /// key_from_text of the pass phrase: the built-in administrator's token.
  crypto::Secret32 shared_key;
  std::shared_ptr<const Store> store;
  GatewayTiming timing;
  GatewayLimits limits;
  /// The pass phrase is the built-in one: warned about unless the address is loopback.
  bool builtin_pass_phrase = false;
  /// How sign-ins' passwords are checked; tests stand in for the store's check.
  PasswordCheck check_password = [](const Store& store, std::string_view user,
                                    std::string_view password) {
    return store.verify_login(user, password);
  };
};

/// The connection bounds of a gateway with `limits` in this process now: what the
/// descriptor limit leaves (or `limits.connections`), unauthenticated connections also
/// within `limits.unauthenticated`, `limits.unauthenticated_per_source` and
/// `limits.unauthenticated_per_site`, one source's connections within
/// `limits.connections_per_source`, and the unauthenticated places (and a few more) kept free
/// of what proven connections and their bridges hold (reserve_for).
admission::ConnectionBounds gateway_connection_bounds(const GatewayLimits& limits);

/// The setup for the pass phrase `token_pass`: shared_digest is SHA-256 of its text (also
/// for 64 hex digits), shared_key key_from_text of it.
GatewaySetup gateway_setup(std::string_view token_pass, std::shared_ptr<const Store> store);

struct GatewayState {
  DeviceRegistry devices;
  PendingBridges pending;
  /// SHA-256 of the pass phrase's text: the key hosts register with.
  crypto::Secret32 shared_digest;
  /// key_from_text of the pass phrase: the built-in administrator's token.
  crypto::Secret32 shared_key;
  /// Present when the server runs with a database.
  std::shared_ptr<const Store> store;
  /// With a store: the server's writes to it, committed together (store_writer.h).
  std::unique_ptr<StoreWriter> store_writer;
  /// The next session id to try (take_session_id).
  std::atomic<std::uint32_t> next_session_id{1};
  GatewayTiming timing;
  GatewayLimits limits;
  /// The ledger: every connection's place under its source, from its accept to its close.
  std::shared_ptr<admission::Ledger> connections;
  /// Lines that peers who proved nothing cause: a line a period per kind and source, so many
  /// a period per kind from all sources.
  PeerWarnings peer_warnings;
  /// Signed-in control connections by source address and by user.
  std::shared_ptr<admission::KeyedPlaces> controls_by_source;
  std::shared_ptr<admission::KeyedPlaces> controls_by_user;
  /// First-use registrations by source address and site.
  FirstUseQuota first_use;
  /// Registrations being served, by source address.
  SourceGates registrations;
  /// Bounds the password checks running on the blocking pool.
  AsyncGate password_checks;
  /// Checks the passwords of sign-ins, behind the gate.
  const PasswordCheck check_password;
  /// Who signed in correctly from which source and site lately: they go first at the password
  /// checks.
  KnownSignIns known_sign_ins;
  /// Numbers the bridge attaches, to tell the occupant of a slot.
  std::atomic<std::uint64_t> next_attach_id{1};
  /// How often each source address may try each user name's password.
  SignInThrottle sign_ins;
  /// Folds repeated failures from one source address, and floods from many, into summary
  /// audit rows.
  FailureAudit failures;
  /// The same for what signed-in users and registered devices cause, by principal.
  FailureAudit principal_writes;
  /// The warnings of audit rows that could not be written, bounded by action. Shared with
  /// the writes that log through it on the store writer's thread, which hold no state.
  std::shared_ptr<AuditFailureLines> audit_failure_lines;
  /// When each device's registration was last served.
  RegistrationSpacing device_registrations;
  /// Device lists cut to fit their frame are warned about at most once a minute.
  log::Throttle list_cut_warnings{std::chrono::minutes(1)};
  /// What each signed-in user may still ask for and hold.
  UserAccounts users;
  /// Live sessions by user id and by target device id (control/session_bounds.h).
  std::shared_ptr<admission::KeyedPlaces> sessions_by_user;
  std::shared_ptr<admission::KeyedPlaces> sessions_by_device;
  /// Sessions opened by all users together.
  Allowance sessions_opened;
  /// The relays running, with what they have moved.
  RelayRegistry relays;

  explicit GatewayState(GatewaySetup setup);
};

/// A session id for a new request: the counter's next value, passing over 0 (after the u32
/// wraps) and ids still pending. A store may move it further on (Store::start_session_from):
/// session_id_used says so.
std::uint32_t take_session_id(GatewayState& state);
/// The request that took `taken` recorded its session as `used`: the counter goes on after
/// it unless others have moved it meanwhile.
void session_id_used(GatewayState& state, std::uint32_t taken, std::uint32_t used);

}  // namespace ov::gateway
