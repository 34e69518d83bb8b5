#pragma once
// The one shared state of a host run: per-session tables (key, outbound channel, video
// mailbox, encoder stop flag, grant epoch, revoke signal), the granted session tokens and
// the digests of the credentials a controller may prove. The host never keeps a
// credential in clear: only SHA-256 digests of 32-byte credential keys and tokens.
//
// Every table has its own lock, held only for a look-up, insert or removal, never across
// a wait; no operation takes a second lock while holding one, except revoke_session and
// end_sessions, which nest `session_keys`, `outbound`, `revoke_signals` in that order.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "admission/ledger.h"
#include "base/bytes.h"
#include "crypto/secret.h"
#include "host/documents/doc_transfers.h"
#include "host/input/input_injector.h"
#include "host/run/host_config.h"
#include "host/session/stranger_warnings.h"
#include "host/state/session_places.h"
#include "host/stream/capture_hub.h"
#include "host/stream/stop_flag.h"
#include "link/outbound.h"
#include "link/video_mailbox.h"
#include "protocol/frame.h"
#include "runtime/oneshot.h"
#include "runtime/task_set.h"
#include "runtime/unbounded_channel.h"
#include "session/session_key.h"

namespace ov::identity {
struct HostIdentity;
}
namespace ov::session {
struct SessionMessage;
}

namespace ov::host {

class StreamWorkers;

/// The revoke signal of a session: fired by the credential reload; dropping the sender
/// (remove_session, a replacing registration) also wakes the session's loop.
using RevokeSender = rt::OneShotSender<void>;
using RevokeReceiver = rt::OneShotReceiver<void>;

/// Current time in whole Unix seconds; 0 when the clock stands before 1970.
using UnixClock = std::function<std::uint64_t()>;

/// A session token lives this long (seconds) after its issue.
inline constexpr std::uint64_t kSessionTokenLifetime = 604800;
/// The most session tokens the host keeps: every v2 login that presents no access code is
/// tried against each of them, so a wrong code costs time in proportion. A grant beyond it
/// drops the oldest token (its controller asks for the code again).
inline constexpr std::size_t kMaxSessionTokens = 256;

/// Which of the host's credentials a presented digest turned out to be.
enum class CredentialKind { LongTerm, Temporary, SessionToken, None };

/// One registration of a session id. A later registration of the same id (a gateway may
/// reuse ids) gets a new generation, so the older link's removal cannot touch it.
struct SessionRegistration {
  std::uint32_t session_id = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const SessionRegistration&, const SessionRegistration&) = default;
};

/// A copy of a session's key together with the registration it belongs to.
struct RegisteredKey {
  session::SessionKey key;
  SessionRegistration registration;
};

/// Which tables hold an entry for a session id (for checks and tests).
struct SessionPresence {
  bool key = false;
  bool outbound = false;
  bool mailbox = false;
  bool stop_flag = false;
  bool grant_epoch = false;
  bool revoke_signal = false;
  bool any() const {
    return key || outbound || mailbox || stop_flag || grant_epoch || revoke_signal;
  }
  bool all_registered() const { return key && outbound && mailbox && grant_epoch && revoke_signal; }
};

/// The digest of the temporary code `identity` holds, live or expired; none without one.
std::optional<Bytes32> temp_code_on_file(const identity::HostIdentity& identity);

class HostState {
  struct Private {};

 public:
  /// A new state: no sessions, no tokens, epoch 1, all-zero long-term digest, no temporary
  /// digest, no identity path. `allow_control` is kept as the same object (null: a new false
  /// flag). `clock` gives "now" for session tokens and temporary-code expiry (default:
  /// ov::unix_now). `stranger_lines` bounds the warnings of peers who proved nothing.
  static std::shared_ptr<HostState> create(std::uint32_t device_id, std::uint32_t bitrate_kbps,
                                           SharedFlag allow_control, UnixClock clock = {},
                                           log::WriteBudget::Policy stranger_lines = {});
  HostState(Private, std::uint32_t device_id, std::uint32_t bitrate_kbps, SharedFlag allow_control,
            UnixClock clock, log::WriteBudget::Policy stranger_lines);
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;
  /// stop_streams.
  ~HostState();

  // ---- fixed values --------------------------------------------------------------------
  std::uint32_t device_id() const { return device_id_; }
  std::uint32_t bitrate_kbps() const { return bitrate_kbps_; }
  /// The shared allow-control flag (the HostConfig's object).
  const SharedFlag& allow_control() const { return allow_control_; }
  /// Reads the allow-control flag now.
  bool control_allowed() const;

  // ---- credentials ---------------------------------------------------------------------
  /// Replaces the long-term digest (under its lock), then stores the epoch.
  void set_long_term_key(const Bytes32& digest, std::uint64_t epoch);
  /// The long-term digest (a copy taken under its lock).
  Bytes32 long_term_digest() const;
  /// Whether `digest` equals the long-term digest (compared under its lock).
  bool is_long_term_key(const Bytes32& digest) const;
  /// The active temporary digest, if any.
  std::optional<Bytes32> temp_digest() const;
  /// Replaces (or clears) the temporary digest; `one_shot`: the code opens one session only
  /// (claim_credential clears it as it matches). The one-shot digest claimed last is spent:
  /// it is not installed again (none is installed instead), whatever host.json still says,
  /// until note_temp_on_file sees another code (or none) on file, or forget_spent_temp.
  void set_temp_digest(std::optional<Bytes32> digest, bool one_shot = true);
  /// Forgets the spent digest, so that set_temp_digest may install it again: only for a
  /// host.json that marks that very code reusable.
  void forget_spent_temp();
  /// Whether `digest` (a code on file) is the spent one-shot code.
  bool is_spent_temp(const std::optional<Bytes32>& digest) const;
  /// Records that the spent code's replacement could not be written and is owed (only while
  /// a spent code is known); false when it was owed already, so a failure is said once.
  bool owe_temp_replacement();
  /// Whether the spent code's replacement is owed: until a replacement is written, host.json
  /// no longer names the spent code (note_temp_on_file), or settle_temp_replacement.
  bool temp_replacement_due() const;
  /// Nothing more is owed: the file needs no replacement.
  void settle_temp_replacement();
  /// The credential epoch in force.
  std::uint64_t cred_epoch() const { return cred_epoch_.load(); }
  /// Stores the credential epoch (credential maintenance only).
  void store_cred_epoch(std::uint64_t epoch) { cred_epoch_.store(epoch); }

  /// Records the digest of the temporary code host.json holds, live or expired (none: no
  /// code); whether it differs from the one recorded before. Tells a reload that changed
  /// the code apart from the state's own claims and expiry. A file that no longer holds the
  /// spent code (a replacement saved, by this host or another writer) ends its being spent.
  bool note_temp_on_file(std::optional<Bytes32> digest);
  /// Held across every read-compare-install and every write of host.json's codes (the hot
  /// reload, the one-shot code's replacement), so that a reload never reads a replacement
  /// the state does not know yet. Other processes are kept out by the file's own lock
  /// (identity::LockedIdentityFile), which the replacement takes inside this one.
  [[nodiscard]] std::unique_lock<std::mutex> lock_identity_file();

  /// Replaces the identity file path of the run.
  void set_identity_path(std::optional<std::filesystem::path> path);
  /// A copy of the identity file path.
  std::optional<std::filesystem::path> identity_path() const;

  /// Installs an identity's credentials: the long-term digest from its device_token (kept
  /// unchanged when the token does not decode), its epoch in either case, and the digest of
  /// its active temporary key (or none) with its one-shot mark; notes the file's temporary
  /// code (note_temp_on_file).
  void apply_identity(const identity::HostIdentity& identity);

  /// Whether a temporary digest is present and equals `digest`.
  bool is_temp_key(const Bytes32& digest) const;
  /// Whether `digest` is the long-term digest or the present temporary digest.
  bool match_access_key(const Bytes32& digest) const;
  /// The digests a v2 proof is tried against: long-term, then temporary (if present), then
  /// every live session token's digest (expired ones are purged first).
  std::vector<Bytes32> candidate_keys();
  /// Which credential `digest` is, in the order long-term, temporary, live session token of
  /// the epoch in force; the handshakes grant on this answer. A one-shot temporary digest is
  /// cleared in the same step as it matches (under its lock), so of any number of logins
  /// presenting it at once exactly one gets Temporary; it is remembered as spent (see
  /// set_temp_digest) so that no reload installs it again. A reusable one stays.
  CredentialKind claim_credential(const Bytes32& digest);

  // ---- session tokens ------------------------------------------------------------------
  // Expired tokens are purged before every look at the table, oldest first, in time
  // proportional to what is purged. Every time the table is forgotten (a credential reload)
  // a new token generation starts, and a token is valid only in the generation it was
  // granted in: one granted by a handshake that checked its credential before a reload, and
  // recorded after the reload forgot every token, is dead on arrival. Tokens of another
  // generation count as expired.

  /// The token generation in force; handshakes note it before they check a credential.
  std::uint64_t token_generation() const;
  /// A new random 32-byte token; its digest is recorded with "now" and `granted_generation`
  /// (the generation the handshake noted before it checked the credential), after a purge;
  /// when kMaxSessionTokens are recorded already the oldest (earliest issue) is dropped first.
  crypto::Secret32 issue_session_token(std::uint64_t granted_generation);
  /// The same in the generation in force.
  crypto::Secret32 issue_session_token() { return issue_session_token(token_generation()); }
  /// Whether SHA-256(token) is recorded in the generation in force and younger than
  /// kSessionTokenLifetime (after a purge of expired entries, which happens whatever the
  /// answer).
  bool verify_session_token(crypto::View32 token);
  /// Number of recorded tokens (no purge).
  std::size_t session_token_count() const;
  /// Forgets every token and starts a new generation.
  void clear_session_tokens();
  /// Records a token digest with a given issue time in the generation in force (for tests of
  /// expiry and of the cap; the cap applies as in issue_session_token).
  void insert_session_token_digest(const Bytes32& digest, std::uint64_t issued_at);

  // ---- sessions ------------------------------------------------------------------------
  /// Enters a session under the epoch in force: key, outbound sender, mailbox, grant epoch
  /// and revoke sender, each under its own lock. An earlier registration of the same id is
  /// replaced in every table: its key is zeroed, its sender released, its revoke sender
  /// dropped (its loop sees the signal closed). Stop flags are not touched.
  /// Returns this registration, which removal needs.
  SessionRegistration register_session(std::uint32_t session_id, session::SessionKey key,
                                       link::OutboundSender outbound, link::VideoMailbox mailbox,
                                       RevokeSender revoke);

  /// Removes what `registration` entered, each table under its own lock: raises and drops the
  /// stream's stop flag, zeroes the key, releases the outbound sender, drops the mailbox,
  /// the grant epoch and the revoke sender (the session loop sees the signal closed); then
  /// cancels the session's document transfers and releases the buttons and keys it holds.
  /// Entries of any other registration of the same id are left alone, so a stale link cannot
  /// remove a newer session. There is deliberately no "remove whatever is there": every
  /// caller knows its registration (the handshakes from register_session, the Bye dispatch
  /// from session_key(), the credential reload from sessions_before_epoch()).
  /// Unknown or already removed: nothing changes.
  void remove_session(const SessionRegistration& registration);

  /// A copy of the session's key and its registration; nullopt when the id is not registered.
  std::optional<RegisteredKey> session_key(std::uint32_t session_id) const;
  /// A clone of the session's outbound sender.
  std::optional<link::OutboundSender> outbound(std::uint32_t session_id) const;
  /// The session's video mailbox (shared).
  std::optional<link::VideoMailbox> mailbox(std::uint32_t session_id) const;
  /// The epoch under which the session was registered.
  std::optional<std::uint64_t> grant_epoch(std::uint32_t session_id) const;
  /// Which tables hold an entry for the id.
  SessionPresence presence(std::uint32_t session_id) const;
  /// The places of the run's sessions (kMaxSessions), which the handshakes take.
  SessionPlaces& session_places() const { return *session_places_; }

  /// Raises the session's current stop flag, if any; the entry stays (StreamStop, and the
  /// first step of StreamStart).
  void raise_stop_flag(std::uint32_t session_id);
  /// Makes `flag` the session's current stop flag, tied to its current registration (an
  /// older flag is released, not raised). Ignored when the id is not registered.
  void set_stop_flag(std::uint32_t session_id, StopFlag flag);

  /// The registrations granted under an epoch below `epoch`, in table order (ascending id).
  std::vector<SessionRegistration> sessions_before_epoch(std::uint64_t epoch) const;

  /// Revocation of one session (credential reload): under `session_keys`, `outbound`,
  /// `revoke_signals` (nested in that order) takes the revoke sender; when key, sender and
  /// signal of this registration are all present, queues SessionRevoked(`reason`) sealed with
  /// the session key (a closed channel drops it) and fires the signal; otherwise the signal
  /// is released unfired. Returns whether SessionRevoked was queued. Does not remove the
  /// session (call remove_session next).
  bool revoke_session(const SessionRegistration& registration, std::string_view reason);

  // ---- video ---------------------------------------------------------------------------
  /// The run's one capture hub (made empty with the state), shared with its capture thread.
  const std::shared_ptr<CaptureHub>& capture_hub() const { return capture_hub_; }
  /// The run's encoder threads, one per streaming session; remove_session retires the
  /// session's thread, and the state's end joins them all.
  StreamWorkers& stream_workers() const { return *stream_workers_; }
  /// The end of the run's video: raises every stream's stop flag, joins the encoder threads,
  /// then ends and joins the capture thread; no stream starts afterwards. Idempotent.
  void stop_streams();

  /// The warnings of the run's peers that have proved nothing, bounded in total.
  const std::shared_ptr<StrangerWarnings>& stranger_warnings() const { return stranger_warnings_; }

  // ---- the run's tasks -----------------------------------------------------------------
  /// Takes ownership of a task of the run (a connection, a relay bridge): it is aborted with
  /// abort_tasks or with the state. Any thread.
  template <class T>
  void own_task(rt::Task<T> task) {
    std::lock_guard lock(tasks_mutex_);
    tasks_.add(std::move(task));
  }
  /// Counts a task whose handle the run keeps (its listening tasks) among the owned tasks, so
  /// that the run's close waits for its end, its socket closed, as well. Any thread.
  template <class T>
  void watch_task(const rt::Task<T>& task) {
    std::lock_guard lock(tasks_mutex_);
    tasks_.share(task);
  }
  /// Owned tasks that have not ended.
  std::size_t tasks_running() const;
  /// The direct listener's ledger, kept here once it listens (none before, or without a
  /// listener), so that what its connections hold can be looked at. Any thread.
  void set_direct_ledger(std::shared_ptr<admission::Ledger> ledger);
  std::shared_ptr<admission::Ledger> direct_ledger() const;
  /// Aborts every owned task.
  void abort_tasks();
  /// The end of the run's sessions: every registered session gets a sealed Bye(`reason`)
  /// and its revoke signal, so its loop ends and its link closes after the writer drained.
  /// Returns how many sessions were told.
  std::size_t end_sessions(std::string_view reason);

  // ---- input -------------------------------------------------------------------------
  /// The run's input injector (one XTest connection, made on first use).
  InputInjector& input() const { return *input_; }

  // ---- documents ---------------------------------------------------------------------
  /// The run's document registry (its inbox is host_inbox_dir() at the state's creation).
  DocTransfers& documents() const { return *documents_; }

 private:
  template <class V>
  struct Entry {
    std::uint64_t generation;
    V value;
  };
  /// Where a token stands in the issue order: its issue time, then a grant number that
  /// keeps tokens of one second apart.
  using TokenAge = std::pair<std::uint64_t, std::uint64_t>;
  struct Token {
    TokenAge age;
    std::uint64_t generation;  ///< the token generation it was granted in
  };
  struct DigestHash {
    std::size_t operator()(const Bytes32& d) const noexcept;
  };

  std::uint64_t now() const;
  /// Drops expired tokens and those of another generation; the caller holds tokens_mutex_.
  void purge_locked(std::uint64_t now);
  /// Queues `message` sealed for the registration's session and fires its revoke signal, as
  /// revoke_session describes; whether the message was queued.
  bool signal_session(const SessionRegistration& registration,
                      const session::SessionMessage& message);
  /// Whether `digest` is a live token (after a purge).
  bool has_live_token(const Bytes32& digest);
  /// Records `digest` as issued at `issued_at` in `generation`, dropping the oldest tokens
  /// beyond the cap; the caller holds tokens_mutex_.
  void record_token_locked(const Bytes32& digest, std::uint64_t issued_at,
                           std::uint64_t generation);
  std::optional<std::uint64_t> current_generation(std::uint32_t session_id) const;

  const std::uint32_t device_id_;
  const std::uint32_t bitrate_kbps_;
  const SharedFlag allow_control_;
  const UnixClock clock_;
  std::atomic<std::uint64_t> next_generation_{1};

  mutable std::mutex keys_mutex_;
  std::map<std::uint32_t, Entry<session::SessionKey>> session_keys_;
  mutable std::mutex outbound_mutex_;
  std::map<std::uint32_t, Entry<link::OutboundSender>> outbound_;
  mutable std::mutex mailboxes_mutex_;
  std::map<std::uint32_t, Entry<link::VideoMailbox>> mailboxes_;
  mutable std::mutex stop_flags_mutex_;
  std::map<std::uint32_t, Entry<StopFlag>> stop_flags_;
  mutable std::mutex tokens_mutex_;
  std::unordered_map<Bytes32, Token, DigestHash> session_tokens_;
  std::map<TokenAge, Bytes32> tokens_by_age_;  ///< the same tokens, oldest first
  std::uint64_t next_token_number_ = 0;
  std::uint64_t token_generation_ = 1;
  std::atomic<std::uint64_t> cred_epoch_{1};
  mutable std::mutex identity_path_mutex_;
  std::optional<std::filesystem::path> identity_path_;
  mutable std::mutex grant_epochs_mutex_;
  std::map<std::uint32_t, Entry<std::uint64_t>> grant_epochs_;
  mutable std::mutex revoke_mutex_;
  std::map<std::uint32_t, Entry<RevokeSender>> revoke_signals_;
  mutable std::mutex long_term_mutex_;
  Bytes32 long_term_digest_{};
  mutable std::mutex temp_mutex_;
  std::optional<Bytes32> temp_digest_;
  bool temp_one_shot_ = true;
  std::optional<Bytes32> spent_temp_;    ///< the one-shot digest claimed last, while on file
  bool temp_replacement_due_ = false;    ///< spent_temp_'s replacement failed and is owed
  std::optional<Bytes32> temp_on_file_;  ///< host.json's temporary code, as last read or written
  std::mutex identity_file_mutex_;
  const std::shared_ptr<CaptureHub> capture_hub_ = std::make_shared<CaptureHub>();
  const std::shared_ptr<StreamWorkers> stream_workers_;
  const std::shared_ptr<StrangerWarnings> stranger_warnings_;
  mutable std::mutex tasks_mutex_;
  rt::TaskSet tasks_;
  std::shared_ptr<admission::Ledger> direct_ledger_;  // under tasks_mutex_
  const std::unique_ptr<InputInjector> input_ = std::make_unique<InputInjector>();
  const std::unique_ptr<DocTransfers> documents_ = std::make_unique<DocTransfers>();
  const std::unique_ptr<SessionPlaces> session_places_ = std::make_unique<SessionPlaces>();
};

}  // namespace ov::host
