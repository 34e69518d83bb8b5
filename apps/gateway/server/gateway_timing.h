#pragma once
// The gateway's timers and bounds. Production values are the defaults; tests shorten the
// timers and shrink the bounds.

#include <chrono>
#include <cstddef>

#include "admission/connection_limits.h"
#include "gateway/store/store.h"
#include "link/outbound.h"
#include "log/write_budget.h"
#include "protocol/frame.h"
#include "transport/keep_alive.h"

namespace ov::gateway {

/// So many at once, then one every `interval` (user_limits/allowance.h).
struct Rate {
  std::size_t burst = 1;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
};

/// How often one source address may try the password of one user name.
struct SignInPolicy {
  using Duration = std::chrono::steady_clock::duration;
  /// Failures of a source address and user name answered without delay.
  std::size_t free_failures = 5;
  /// The lock after the first failure past the free ones; it doubles with each further one.
  Duration first_delay = std::chrono::seconds(1);
  Duration delay_cap = std::chrono::seconds(30);
  /// A pair without a try for this long (and no check running) starts afresh.
  Duration forget_after = std::chrono::minutes(15);
  /// The most pairs tracked at once.
  std::size_t tracked = 4096;
};

/// Which users have signed in correctly from which sources and sites lately: their checks go
/// ahead of strangers' (control/known_sign_ins.h).
struct KnownSignInPolicy {
  using Duration = std::chrono::steady_clock::duration;
  /// A pair stays known this long after its last correct sign-in.
  Duration known_for = std::chrono::days(30);
  /// The sites kept for one user, and as many sources; a new one past them puts out the one
  /// used longest ago.
  std::size_t sites_per_user = 16;
  /// The pairs of a user and a site kept in all, and as many of a user and a source; a new one
  /// past them puts out the one used longest ago.
  std::size_t pairs = 65'536;
};

/// How long the password gate remembers when a stranger's network, site and source were last
/// served after they held nothing and nobody of theirs waited (served_marks.h): one that
/// queues again meanwhile goes after those not served lately instead of tying with a newcomer.
struct ServedMemoryPolicy {
  using Duration = std::chrono::steady_clock::duration;
  /// A mark is kept this long after its key held nothing.
  Duration keep = std::chrono::minutes(5);
  /// The most marks kept; a new one past them puts out the one kept longest ago.
  std::size_t marks = 4096;
};

/// How the audit folds writes into summaries: the failures anyone can cause, by source
/// address, or what signed-in users and devices cause, by principal.
struct FailureAuditPolicy {
  using Duration = std::chrono::steady_clock::duration;
  /// Rows of their own per source address (or principal) and action in a period.
  std::size_t rows = 5;
  Duration period = std::chrono::seconds(60);
  /// The most pairs tracked at once.
  std::size_t tracked = 4096;
};

/// What one signed-in user may ask for and hold, over all of its connections. A controller
/// (the console or the desktop application) makes one request and then a bridge for each
/// connection, and a list when its user asks for one, so these are far above what it needs
/// and far below what a client that loops can take.
struct UserPolicy {
  using Duration = std::chrono::steady_clock::duration;
  /// Requests (device lists, connection requests) answered at once...
  std::size_t request_burst = 20;
  /// ...then one per interval; past that a connection request is answered with ConnectAck
  /// status 3 (BUSY), and a list waits for its turn...
  Duration request_interval = std::chrono::milliseconds(500);
  /// ...when that comes within this (below the controller's 5 s wait for an answer): a list
  /// has no way to say it was refused, and an empty one says the user has no devices. Further
  /// off, the connection ends. A connection serves one request at a time, so it waits once.
  Duration list_wait = std::chrono::seconds(2);
  /// Connection requests not yet paired or ended; past them ConnectAck status 3. Each ends
  /// within the host's answer wait and the bridge's attach wait.
  std::size_t open_requests = 8;
  /// Sessions the user holds at once, from the accepted request to the end of its relay;
  /// past them ConnectAck status 3. A relay may stay quiet for hours (a remote desktop left
  /// open), so this, not a deadline, bounds what one account's idle bridges hold: 16 bridges,
  /// 96 descriptors.
  std::size_t live_sessions = 16;
  /// Sessions the user opens (each a session row): 20 at once, then one every 3 s; past that
  /// ConnectAck status 3.
  Rate sessions{20, std::chrono::seconds(3)};
  /// Bytes queued for all of the user's control connections together: two of the largest
  /// frames, as one connection may hold. A connection that would take the user past it while
  /// it holds frames already is closed (its peer does not read).
  std::size_t queued_bytes = link::kOutboundLimit;
};

struct GatewayTiming {
  using Duration = std::chrono::steady_clock::duration;
  /// Between the end of one reaper pass and the start of the next (the first after one period).
  Duration reaper_period = std::chrono::seconds(30);
  /// A device is silent once more than this has passed since its last heartbeat; a host's
  /// connection (proven or taken on trust) that sends nothing for this long and one reaper
  /// period more ends, whether or not it still owns a registration.
  Duration silence_limit = std::chrono::seconds(90);
  /// A host's heartbeats are served at most one per this (a host beats every 30 s); those in
  /// between are read and ignored. Well below `silence_limit`.
  Duration heartbeat_spacing = std::chrono::seconds(1);
  /// Devices' last-seen times (from heartbeats and registrations of known devices) reach the
  /// store together, in one transaction a period: the stored time lags by at most this.
  Duration last_seen_period = std::chrono::seconds(10);
  /// The store's writes are committed together, at most one commit per this (20 a second)
  /// whatever the load: each commit waits for the disk. A write after a quiet spell commits
  /// at once.
  Duration store_commit_spacing = std::chrono::milliseconds(50);
  /// Registrations of one device are served at most one per this; those in between are
  /// refused. Below the 3 s a host waits before it registers again, so a host is never held
  /// back.
  Duration registration_spacing = std::chrono::seconds(2);
  /// How long the first bridge connection of a session waits for its partner; a session
  /// whose host has answered and that no bridge connection waits for ends after this long.
  Duration attach_wait = std::chrono::seconds(10);
  /// How long the host has to answer a ConnectRelay before the request ends as timed out (the
  /// requester gets ConnectAck with the session id and status 2). Below the controller's own
  /// 5 s wait for ConnectAck, so that it hears the end instead of timing out itself.
  Duration host_answer_wait = std::chrono::seconds(4);
  /// How long a new connection may stay unauthenticated (no Register accepted, no sign-in,
  /// no request with a valid token) before it is closed; its first frame is due in that time.
  Duration unauthenticated_wait = std::chrono::seconds(30);
  /// How long a signed-in control connection (not a host's) may send nothing before it is
  /// closed. A controller keeps one only for a request and the bridge set-up after it
  /// (seconds); a host's connection is watched by the reaper instead.
  Duration controller_idle = std::chrono::minutes(2);
  /// The pause after a failed accept, and between looks while accepting is paused.
  Duration accept_retry = std::chrono::milliseconds(100);
  /// Keep-alive of bridged sockets: a peer that has gone without closing (a machine
  /// switched off, a link cut) ends its bridge.
  transport::KeepAlive keep_alive;
  /// A bridge direction that moves nothing for this long while bytes wait for its reader,
  /// or while it stays silent after the other direction ended, ends its bridge.
  Duration bridge_stall = std::chrono::seconds(60);
  /// How often the gateway looks whether connections have ended since it last gave the
  /// allocator's free memory back (memory_return_task).
  Duration memory_return = std::chrono::seconds(1);
};

struct GatewayLimits {
  /// Frames a control connection may have queued for its peer; one more closes it.
  std::size_t outbound_frames = 256;
  /// Bytes (headers and payloads) a control connection may have queued for its peer, as
  /// a host's link may; a frame more closes it.
  std::size_t outbound_bytes = link::kOutboundLimit;
  /// Unauthenticated connections at once (also at most half of what the descriptor limit
  /// leaves); beyond it a newcomer displaces one of them (admission/ledger.h).
  std::size_t unauthenticated = 1024;
  /// Of those, connections from one source address; beyond it new ones are closed.
  std::size_t unauthenticated_per_source = admission::kUnprovenPerSource;
  /// Of those, connections from one site (an IPv6 /48, an IPv4 /24); beyond it a newcomer
  /// from the site displaces the oldest of its fullest source. 0 means a quarter of the
  /// unauthenticated bound, at least a source's share (admission::site_share).
  std::size_t unauthenticated_per_site = 0;
  /// Connections of every kind and state that one source address may hold at once; beyond
  /// it new ones are closed.
  std::size_t connections_per_source = admission::kPlacesPerSource;
  /// Signed-in control connections (not a host's) that one source address may hold at once.
  std::size_t controls_per_source = 512;
  /// Signed-in control connections that one user may hold at once, from anywhere.
  std::size_t controls_per_user = 256;
  /// Registrations of devices the store has never seen (taken on trust, any key) that one
  /// source address may make in `first_use_period`; more are refused.
  std::size_t first_use_registrations = 10;
  /// Registrations (a few store calls each) of one source address served at once; the others
  /// wait their turn, so that one source registering as fast as the store writes does not
  /// queue its writes ahead of every other source's.
  std::size_t registrations_per_source = 2;
  /// First-use registrations that all the sources of one site (an IPv6 /48, an IPv4 /24)
  /// make together in `first_use_period`: one organisation's rollout is a few networks' worth
  /// (180 new devices an hour), while one holder of a /48 walking through its 65,536
  /// networks, or of a /24 through its 256 addresses, gets no more than that.
  std::size_t first_use_site_registrations = 30;
  std::chrono::steady_clock::duration first_use_period = std::chrono::minutes(10);
  /// The most sources each table keyed by source tracks (first-use quotas, warnings, failure
  /// tallies); past it the source renewed longest ago gives way.
  std::size_t tracked_sources = 4096;
  /// Log lines and audit rows that peers who proved nothing may cause, per kind (a text, an
  /// audit action) from all sources together, on top of the bounds per source.
  log::WriteBudget::Policy stranger_writes;
  /// A warning of one kind is logged at most once a period for each source (or each signed-in
  /// user), the next one saying how many were held back (PeerWarnings).
  std::chrono::steady_clock::duration peer_warning_period = std::chrono::seconds(10);
  /// Connections open at once before accepting pauses; 0 means what the descriptor limit
  /// leaves after a reserve (admission::current_connection_bounds).
  std::size_t connections = 0;
  /// Password checks (Argon2id, about 19 MiB each) that may run at once on the blocking pool;
  /// 0 means half the logical processors, at least one.
  std::size_t password_checks = 0;
  /// Strangers' last turns in that gate, kept a while after they held nothing.
  ServedMemoryPolicy served_memory;
  /// The kernel's send buffer of a control connection (SO_SNDBUF; the kernel doubles it).
  /// Control frames are small and a device list goes out in pieces as its peer reads: a peer
  /// that never reads holds this much of the kernel's memory, not the few megabytes a send
  /// buffer grows to on its own.
  std::size_t control_send_buffer = 64 * 1024;
  SignInPolicy sign_in;
  KnownSignInPolicy known_sign_ins;
  FailureAuditPolicy failure_audit;
  /// Audit rows and log lines that signed-in users and registered devices cause (sign-ins,
  /// registrations, ends, connection requests): so many of each action a period per
  /// principal, the rest folded into one summary per principal...
  FailureAuditPolicy principal_audit{.rows = 1, .period = std::chrono::seconds(60)};
  /// ...and so many of each action a period from all principals together.
  log::WriteBudget::Policy principal_writes{.per_period = 60, .period = std::chrono::seconds(60)};
  /// Warnings of audit rows the store could not write, so many of each action a period; the
  /// rest are counted into one summary line (AuditFailureLines).
  log::WriteBudget::Policy audit_failure_lines{.per_period = 5, .period = std::chrono::seconds(60)};
  /// Bearer tokens a user holds at once: a new sign-in past them revokes the oldest.
  std::int64_t tokens_per_user = kTokensPerUser;
  UserPolicy user;
  /// Sessions one device is the target of at once, whoever asked: as many as a host serves
  /// at once; past them ConnectAck status 3.
  std::size_t sessions_per_device = 8;
  /// Sessions all users open together (each a session row), on top of each user's own rate:
  /// 600 at once, then 10 a second, so that one user takes at most a thirtieth. A user that
  /// has opened none for as long as its own allowance takes to renew is let through all the
  /// same, so that many accounts at their rate cannot keep a quiet one out.
  Rate sessions{600, std::chrono::milliseconds(100)};
  /// The largest DeviceList payload built; a list that would be longer is cut to fit.
  std::size_t device_list_payload = protocol::kMaxPayload;
};

}  // namespace ov::gateway
