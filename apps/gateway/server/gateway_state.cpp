/*
 * Implements the shared tables of one gateway: the device registry, where a newer registration
 * keeps the one it replaced as a single standby; the pending-bridge table, which takes a request
 * through the host's answer and two bridge attaches to a handed-out pair, or out again by
 * take_side, expire or remove_of_connection; the connection bounds; the pass-phrase setup; and the
 * session id counter. Every table method holds its mutex only for its own map work. Entries it
 * takes out are returned, or kept in locals declared before the lock, so their destructors run
 * after the lock is released.
 */
#include "gateway/server/gateway_state.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "crypto/credential.h"
#include "crypto/hash.h"

namespace ov::gateway {

namespace {

// A configured value of 0 means half the hardware threads, at least 1: with 8 threads the bound is
// 4; with 1 thread, or when the count is unknown (0), it is 1.
std::size_t password_check_bound(std::size_t configured) {
  if (configured != 0) return configured;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
}

// Role 1 is the controller slot; every other role value, not just 2, maps to the host slot, as in
// has_side.
std::optional<BridgeSide>& slot_of(PendingBridge& bridge, std::uint8_t role) {
  return role == 1 ? bridge.ctrl_bridge : bridge.host_bridge;
}

bool involves(const PendingBridge& bridge, const ControlSender& connection) {
  return bridge.ctrl_sender == connection || bridge.host_sender == connection;
}

}  // namespace

// The previous entry becomes the new one's standby, and its own standby is moved out first into
// `dropped`, so the chain never grows past one. Example: A registered, then B gives B with standby
// A; C then gives C with standby B, and A comes back as dropped.
Registration DeviceRegistry::insert(std::uint32_t device_id, DeviceEntry entry) {
  Registration out;  // released after the lock
  std::lock_guard lock(mutex_);
  auto [at, inserted] = entries_.try_emplace(device_id);
  if (!inserted) {
    out.replaced = true;
    DeviceEntry& older = at->second;
    if (older.standby) out.dropped.emplace(std::move(*std::exchange(older.standby, nullptr)));
    entry.standby = std::make_unique<DeviceEntry>(std::move(older));
  }
  at->second = std::move(entry);
  return out;
}

// Only the matching entry's heartbeat moves. reap reads the top entry's time alone, so a standby's
// heartbeat never keeps the device listed.
bool DeviceRegistry::touch(std::uint32_t device_id, const ControlSender& connection,
                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto at = entries_.find(device_id);
  if (at == entries_.end()) return false;
  DeviceEntry& entry = at->second;
  DeviceEntry* beating = entry.sender == connection ? &entry : nullptr;
  if (!beating && entry.standby && entry.standby->sender == connection) {
    beating = entry.standby.get();
  }
  if (!beating) return false;
  beating->last_heartbeat = now;
  return true;
}

// Four cases: a matching standby is forgotten (destroyed after the lock, since `gone` precedes
// it); a matching owner with a standby hands over to it; a matching owner without one is erased
// and returned; any other connection changes nothing.
std::optional<DeviceEntry> DeviceRegistry::remove_owned(std::uint32_t device_id,
                                                        const ControlSender& connection) {
  std::optional<DeviceEntry> gone;  // released after the lock
  std::lock_guard lock(mutex_);
  auto at = entries_.find(device_id);
  if (at == entries_.end()) return std::nullopt;
  DeviceEntry& entry = at->second;
  if (entry.standby && entry.standby->sender == connection) {
    gone.emplace(std::move(*std::exchange(entry.standby, nullptr)));
    return std::nullopt;
  }
  if (!(entry.sender == connection)) return std::nullopt;
  gone.emplace(std::move(entry));
  // The promoted standby keeps its own last_heartbeat, so a standby that has long been silent can
  // be reaped by the next pass.
  if (gone->standby) {
    // The registration goes back to the connection before: the device stays listed.
    at->second = std::move(*std::exchange(gone->standby, nullptr));
    return std::nullopt;
  }
  entries_.erase(at);
  return gone;
}

std::vector<ReapedDevice> DeviceRegistry::reap(Clock::time_point now, Clock::duration limit) {
  std::vector<ReapedDevice> reaped;  // their sender clones go after the lock
  {
    std::lock_guard lock(mutex_);
    for (auto at = entries_.begin(); at != entries_.end();) {
      // A heartbeat stamped after `now` (touched after the caller read the clock) counts as zero
      // silence instead of a negative duration.
      const Clock::duration silent = std::max(now - at->second.last_heartbeat, Clock::duration{});
      if (silent > limit) {
        DeviceEntry& entry = at->second;
        std::optional<ControlSender> standby;
        // Only the standby's sender is kept; the rest of the standby entry is destroyed with the
        // erased entry, still under the lock.
        if (entry.standby) standby.emplace(std::move(entry.standby->sender));
        reaped.push_back(
            {at->first, std::move(entry.name), std::move(entry.sender), std::move(standby)});
        at = entries_.erase(at);
      } else {
        ++at;
      }
    }
  }
  return reaped;
}

std::optional<DeviceRoute> DeviceRegistry::route(std::uint32_t device_id) const {
  std::lock_guard lock(mutex_);
  auto at = entries_.find(device_id);
  if (at == entries_.end()) return std::nullopt;
  return DeviceRoute{at->second.sender, at->second.key_digest};
}

std::vector<ListedDevice> DeviceRegistry::list() const {
  std::lock_guard lock(mutex_);
  std::vector<ListedDevice> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) {
    out.push_back({id, entry.name, entry.group, entry.observed_addr});
  }
  return out;
}

std::size_t DeviceRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The replaced bridge is returned rather than destroyed here, so its senders and places are
// released by the caller outside the lock.
std::optional<PendingBridge> PendingBridges::insert(std::uint32_t session_id,
                                                    PendingBridge bridge) {
  std::lock_guard lock(mutex_);
  auto [at, inserted] = bridges_.try_emplace(session_id, std::move(bridge));
  if (inserted) return std::nullopt;
  std::optional<PendingBridge> replaced(std::move(at->second));
  at->second = std::move(bridge);
  return replaced;
}

std::optional<PendingBridge> PendingBridges::take(std::uint32_t session_id) {
  std::lock_guard lock(mutex_);
  auto at = bridges_.find(session_id);
  if (at == bridges_.end()) return std::nullopt;
  std::optional<PendingBridge> taken(std::move(at->second));
  bridges_.erase(at);
  return taken;
}

// Only the target's connection may answer. The requester's sender is returned even for a repeated
// answer. A nonzero status removes the bridge, while only the first 0 sets `answered` and moves
// the deadline to `attach_by`.
std::optional<HostAnswer> PendingBridges::answer(std::uint32_t session_id,
                                                 const ControlSender& answering,
                                                 std::uint8_t status, Clock::time_point attach_by) {
  std::lock_guard lock(mutex_);
  auto at = bridges_.find(session_id);
  if (at == bridges_.end() || !(at->second.host_sender == answering)) return std::nullopt;
  HostAnswer out{at->second.ctrl_sender, std::nullopt};
  if (status != 0) {
    out.released.emplace(std::move(at->second));
    bridges_.erase(at);
  } else if (!at->second.answered) {
    // A second answer gives no more time.
    at->second.answered = true;
    at->second.expires = attach_by;
  }
  return out;
}

// The checks run in order: the session exists, the attach belongs, the slot is free, and then the
// place is proved. A stranger or a duplicate never proves a place. Each refusal gives the side
// back in `own`, so the caller still owns the socket.
AttachResult PendingBridges::attach(std::uint32_t session_id, std::uint8_t role, BridgeSide side,
                                    const std::function<bool(const PendingBridge&)>& belongs) {
  AttachResult out;
  std::lock_guard lock(mutex_);
  auto at = bridges_.find(session_id);
  if (at == bridges_.end()) {
    out.outcome = AttachOutcome::NoSession;
    out.own.emplace(std::move(side));
    return out;
  }
  PendingBridge& bridge = at->second;
  if (!belongs(bridge)) {
    out.outcome = AttachOutcome::Refused;
    out.own.emplace(std::move(side));
    return out;
  }
  std::optional<BridgeSide>& slot = slot_of(bridge, role);
  if (slot) {
    out.outcome = AttachOutcome::Duplicate;
    out.own.emplace(std::move(side));
    return out;
  }
  if (side.place.prove() != admission::Proof::Kept) {
    out.outcome = AttachOutcome::NoRoom;
    out.own.emplace(std::move(side));
    return out;
  }
  slot.emplace(std::move(side));
  if (!bridge.ctrl_bridge || !bridge.host_bridge) {
    out.outcome = AttachOutcome::Waiting;
    return out;
  }
  out.outcome = AttachOutcome::Paired;
  // The pair takes both sockets and `live`. The rest of the bridge (senders, open_request) goes to
  // `released`.
  out.pair.emplace(PairedBridge{session_id, std::move(*bridge.ctrl_bridge),
                                std::move(*bridge.host_bridge), std::move(bridge.live)});
  // The moved-from optionals would still be engaged. Resetting them leaves `released` holding no
  // sides.
  bridge.ctrl_bridge.reset();
  bridge.host_bridge.reset();
  out.released.emplace(std::move(bridge));
  bridges_.erase(at);
  return out;
}

// The attach_id check keeps an older wait from pulling out a later attach that took the same slot.
std::optional<BridgeSide> PendingBridges::take_side(std::uint32_t session_id, std::uint8_t role,
                                                    std::uint64_t attach_id,
                                                    Clock::time_point attach_by) {
  std::lock_guard lock(mutex_);
  auto at = bridges_.find(session_id);
  if (at == bridges_.end()) return std::nullopt;
  std::optional<BridgeSide>& slot = slot_of(at->second, role);
  if (!slot || slot->attach_id != attach_id) return std::nullopt;
  at->second.partner_missed = true;
  // Once answered, the deadline can only move later, to at least `attach_by`. An unanswered bridge
  // keeps the host's answer deadline.
  if (at->second.answered) at->second.expires = std::max(at->second.expires, attach_by);
  return std::exchange(slot, std::nullopt);
}

// Example: unanswered with expires at t+30s and attach_wait 10s; at now=t it is Later with next
// t+10s. Answered, next is `expires` itself. When due and answered with a side waiting, it is
// Later again at now+attach_wait, since the side's own take_side will extend or end it. Otherwise
// it is taken out as Unanswered or Unattached.
Expiry PendingBridges::expire(std::uint32_t session_id, Clock::time_point now,
                              Clock::duration attach_wait) {
  Expiry out;
  std::lock_guard lock(mutex_);
  auto at = bridges_.find(session_id);
  if (at == bridges_.end()) return out;
  PendingBridge& bridge = at->second;
  if (now < bridge.expires) {
    out.kind = Expiry::Kind::Later;
    // An answer may bring the deadline forward (to one attach wait after it): look again by
    // then at the latest.
    out.next = bridge.answered ? bridge.expires : std::min(bridge.expires, now + attach_wait);
    return out;
  }
  if (bridge.answered && (bridge.ctrl_bridge || bridge.host_bridge)) {
    // A side waits for its partner: its own wait ends it, or gives the bridge more time.
    out.kind = Expiry::Kind::Later;
    out.next = now + attach_wait;
    return out;
  }
  out.kind = bridge.answered ? Expiry::Kind::Unattached : Expiry::Kind::Unanswered;
  out.bridge.emplace(std::move(bridge));
  bridges_.erase(at);
  return out;
}

bool PendingBridges::contains(std::uint32_t session_id) const {
  std::lock_guard lock(mutex_);
  return bridges_.contains(session_id);
}

std::vector<std::uint32_t> PendingBridges::ids() const {
  std::vector<std::uint32_t> ids;
  std::lock_guard lock(mutex_);
  ids.reserve(bridges_.size());
  for (const auto& [id, bridge] : bridges_) ids.push_back(id);
  return ids;
}

bool PendingBridges::has_side(std::uint32_t session_id, std::uint8_t role) const {
  std::lock_guard lock(mutex_);
  auto at = bridges_.find(session_id);
  if (at == bridges_.end()) return false;
  return role == 1 ? at->second.ctrl_bridge.has_value() : at->second.host_bridge.has_value();
}

std::vector<RemovedBridge> PendingBridges::remove_of_connection(const ControlSender& connection) {
  std::vector<RemovedBridge> removed;
  std::lock_guard lock(mutex_);
  for (auto at = bridges_.begin(); at != bridges_.end();) {
    if (involves(at->second, connection)) {
      removed.push_back({at->first, std::move(at->second)});
      at = bridges_.erase(at);
    } else {
      ++at;
    }
  }
  return removed;
}

std::vector<std::uint32_t> PendingBridges::ids_of_connection(
    const ControlSender& connection) const {
  std::vector<std::uint32_t> ids;
  std::lock_guard lock(mutex_);
  for (const auto& [id, bridge] : bridges_) {
    if (involves(bridge, connection)) ids.push_back(id);
  }
  return ids;
}

std::size_t PendingBridges::size() const {
  std::lock_guard lock(mutex_);
  return bridges_.size();
}

// Starts from the bounds measured from the descriptor limit; `limits.connections` of 0 keeps the
// measured `open`. Each bound is at least 1, even for a limit of 0. Per-source bounds are capped
// by their totals. Example: measured unproven 1000, unauthenticated 256 and per_source 64 give
// unproven 256 and unproven_per_source 64.
admission::ConnectionBounds gateway_connection_bounds(const GatewayLimits& limits) {
  admission::ConnectionBounds bounds = admission::current_connection_bounds();
  if (limits.connections != 0) bounds.open = limits.connections;
  bounds.unproven = std::max<std::size_t>(1, std::min(bounds.unproven, limits.unauthenticated));
  bounds.unproven_per_source =
      std::max<std::size_t>(1, std::min(bounds.unproven, limits.unauthenticated_per_source));
  bounds.per_source =
      std::max<std::size_t>(1, std::min(bounds.open, limits.connections_per_source));
  bounds.unproven_per_site =
      limits.unauthenticated_per_site == 0
          ? admission::site_share(bounds.unproven, bounds.unproven_per_source)
          : std::clamp<std::size_t>(limits.unauthenticated_per_site, 1, bounds.unproven);
  // The reserve is computed last, because it depends on the final `unproven` and `open`.
  bounds.reserve = admission::reserve_for(bounds.unproven, bounds.open);
  return bounds;
}

GatewaySetup gateway_setup(std::string_view token_pass, std::shared_ptr<const Store> store) {
  Bytes32 digest = crypto::sha256(token_pass);
  Bytes32 key = crypto::key_from_text(token_pass);
  GatewaySetup setup{
      crypto::Secret32(digest), crypto::Secret32(key), std::move(store), {}, {}, false};
  // The stack copies of both derived values are wiped once the Secret32 members are built.
  crypto::wipe(digest);
  crypto::wipe(key);
  return setup;
}

// Members initialise in header order. store_writer reads the member `store`, declared before it,
// because `setup.store` has already been moved out. Reordering the members in the header would
// break that.
GatewayState::GatewayState(GatewaySetup setup)
    : shared_digest(std::move(setup.shared_digest)),
      shared_key(std::move(setup.shared_key)),
      store(std::move(setup.store)),
      store_writer(store ? std::make_unique<StoreWriter>(store, setup.timing.store_commit_spacing,
                                                         setup.timing.last_seen_period)
                         : nullptr),
      timing(setup.timing),
      limits(setup.limits),
      connections(admission::Ledger::create(gateway_connection_bounds(setup.limits))),
      peer_warnings(setup.limits.peer_warning_period, setup.limits.tracked_sources,
                    setup.limits.stranger_writes),
      controls_by_source(admission::KeyedPlaces::create(setup.limits.controls_per_source)),
      controls_by_user(admission::KeyedPlaces::create(setup.limits.controls_per_user)),
      first_use(setup.limits),
      registrations(setup.limits.registrations_per_source),
      password_checks(password_check_bound(setup.limits.password_checks),
                      setup.limits.served_memory),
      check_password(std::move(setup.check_password)),
      known_sign_ins(setup.limits.known_sign_ins),
      sign_ins(setup.limits.sign_in),
      failures(setup.limits.failure_audit, setup.limits.stranger_writes),
      principal_writes(setup.limits.principal_audit, setup.limits.principal_writes, kAllPrincipals),
      audit_failure_lines(std::make_shared<AuditFailureLines>(setup.limits.audit_failure_lines)),
      device_registrations(setup.timing.registration_spacing),
      users(setup.limits.user),
      sessions_by_user(admission::KeyedPlaces::create(setup.limits.user.live_sessions)),
      sessions_by_device(admission::KeyedPlaces::create(setup.limits.sessions_per_device)),
      sessions_opened(setup.limits.sessions, Clock::now()) {}

// fetch_add wraps from 4294967295 to 0. That 0 is skipped, and so is any id still pending, so the
// next call after the wrap returns 1 unless 1 is pending.
std::uint32_t take_session_id(GatewayState& state) {
  for (;;) {
    const std::uint32_t id = state.next_session_id.fetch_add(1);
    // After the counter wraps: 0 is no session, and a pending one keeps its id.
    if (id != 0 && !state.pending.contains(id)) return id;
  }
}

// Example: taken 7, the store used 12, counter at 8 becomes 13. If another request took 8
// meanwhile, the counter is 9 and the exchange fails, leaving it at 9.
void session_id_used(GatewayState& state, std::uint32_t taken, std::uint32_t used) {
  if (used == taken) return;
  std::uint32_t expected = taken + 1;
  (void)state.next_session_id.compare_exchange_strong(expected, used + 1);
}

}  // namespace ov::gateway
