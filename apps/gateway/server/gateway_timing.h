#pragma once
// The gateway's timers and bounds. Production values are the defaults; tests shorten the
// timers and shrink the bounds.

#include <chrono>
#include <cstddef>

#include "admission/connection_limits.h"
#include "link/outbound.h"
#include "log/write_budget.h"
#include "protocol/frame.h"
#include "transport/keep_alive.h"

namespace ov::gateway {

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

/// How the audit folds the failures anyone can cause into summaries.
struct FailureAuditPolicy {
  using Duration = std::chrono::steady_clock::duration;
  /// Rows of their own per source address and action in a period.
  std::size_t rows = 5;
  Duration period = std::chrono::seconds(60);
  /// The most source address and action pairs tracked at once.
  std::size_t tracked = 4096;
};

struct GatewayTiming {
  using Duration = std::chrono::steady_clock::duration;
  /// Between the end of one reaper pass and the start of the next (the first after one period).
  Duration reaper_period = std::chrono::seconds(30);
  /// A device is silent once more than this has passed since its last heartbeat.
  Duration silence_limit = std::chrono::seconds(90);
  /// How long the first bridge connection of a session waits for its partner.
  Duration attach_wait = std::chrono::seconds(10);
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
  /// leaves); beyond it new ones are closed.
  std::size_t unauthenticated = 1024;
  /// Of those, connections from one source address.
  std::size_t unauthenticated_per_source = admission::kHandshakingPerSource;
  /// Signed-in control connections (not a host's) that one source address may hold at once.
  std::size_t controls_per_source = 512;
  /// Signed-in control connections that one user may hold at once, from anywhere.
  std::size_t controls_per_user = 256;
  /// Registrations of devices the store has never seen (taken on trust, any key) that one
  /// source address may make in `first_use_period`; more are refused.
  std::size_t first_use_registrations = 10;
  /// The same for all the networks of one IPv6 site (/48) together: one organisation's
  /// rollout is a few networks' worth (180 new devices an hour), while one holder of a /48
  /// walking through its 65,536 networks gets no more than that.
  std::size_t first_use_site_registrations = 30;
  std::chrono::steady_clock::duration first_use_period = std::chrono::minutes(10);
  /// The most sources each table keyed by source tracks (first-use quotas, warnings, failure
  /// tallies); past it the source renewed longest ago gives way.
  std::size_t tracked_sources = 4096;
  /// Log lines and audit rows that peers who proved nothing may cause, per kind (a text, an
  /// audit action) from all sources together, on top of the bounds per source.
  log::WriteBudget::Policy stranger_writes;
  /// Connections open at once before accepting pauses; 0 means what the descriptor limit
  /// leaves after a reserve (admission::current_connection_bounds).
  std::size_t connections = 0;
  /// Password checks (Argon2id, about 19 MiB each) that may run at once on the blocking pool;
  /// 0 means half the logical processors, at least one.
  std::size_t password_checks = 0;
  SignInPolicy sign_in;
  FailureAuditPolicy failure_audit;
  /// The largest DeviceList payload built; a list that would be longer is cut to fit.
  std::size_t device_list_payload = protocol::kMaxPayload;
};

}  // namespace ov::gateway
