/*
 * Implements HostState, the shared state that the handshakes, the identity watcher and the session
 * tasks of a running host read and change. It holds three groups of data. The credentials are the
 * long-term digest with its epoch, and the temporary digest with the one-shot bookkeeping that
 * claim_credential, set_temp_digest and note_temp_on_file share. The session tokens are indexed
 * both by digest and by age. The per-session tables are keyed by session id, and each has its own
 * mutex. Every table entry carries the generation of the registration that made it, so removing or
 * signalling an old registration never touches a newer one that reuses the id.
 */
#include "host/state/host_state.h"

#include <cstring>
#include <limits>
#include <utility>

#include "base/time_text.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "host/stream/capture_thread.h"
#include "host/stream/stream_workers.h"
#include "identity/host_identity.h"
#include "session/sealing.h"
#include "session/session_message.h"

namespace ov::host {

namespace {

/// Takes the entry of `id` out of `table` when it belongs to `generation`.
template <class Map>
std::optional<typename Map::mapped_type> take_if(std::mutex& mutex, Map& table, std::uint32_t id,
                                                 std::uint64_t generation) {
  // An entry whose generation differs belongs to a later registration of the same id and is left
  // alone. The taken value leaves by return, so its destructor runs in the caller after this lock
  // is released.
  std::lock_guard lock(mutex);
  auto it = table.find(id);
  if (it == table.end() || it->second.generation != generation) return std::nullopt;
  auto out = std::move(it->second);
  table.erase(it);
  return out;
}

/// Puts `value` under `id`, handing back what it replaced (destroyed by the caller, outside
/// the lock).
template <class Map, class Entry>
std::optional<typename Map::mapped_type> replace(std::mutex& mutex, Map& table, std::uint32_t id,
                                                 Entry entry) {
  std::lock_guard lock(mutex);
  auto it = table.find(id);
  if (it == table.end()) {
    table.emplace(id, std::move(entry));
    return std::nullopt;
  }
  // std::exchange hands the displaced entry back to the caller, which destroys it after the lock
  // guard has gone.
  auto old = std::exchange(it->second, std::move(entry));
  return old;
}

// Checks only that the id is present, whatever its generation.
template <class Map>
bool has(std::mutex& mutex, const Map& table, std::uint32_t id) {
  std::lock_guard lock(mutex);
  return table.contains(id);
}

}  // namespace

// Looks the code up at the smallest int64 time instead of now(). This keeps note_temp_on_file
// following the code the file names even when apply_identity's now()-based lookup no longer yields
// it.
std::optional<Bytes32> temp_code_on_file(const identity::HostIdentity& identity) {
  auto key = identity.active_temp_key_at(std::numeric_limits<std::int64_t>::min());
  if (!key) return std::nullopt;
  const Bytes32 digest = crypto::sha256(*key);
  // Only the digest outlives this function; the plain key is wiped right after hashing.
  crypto::wipe(*key);
  return digest;
}

// Uses the digest's first sizeof(std::size_t) bytes as the hash, for example 8 of the 32 bytes on
// a 64-bit build. memcpy reads them without any alignment requirement.
std::size_t HostState::DigestHash::operator()(const Bytes32& d) const noexcept {
  std::size_t out;
  std::memcpy(&out, d.data(), sizeof out);
  return out;
}

// The Private tag keeps the constructor out of reach, so every HostState lives in a shared_ptr,
// which the watcher and blocking-pool tasks copy.
std::shared_ptr<HostState> HostState::create(std::uint32_t device_id, std::uint32_t bitrate_kbps,
                                             SharedFlag allow_control, UnixClock clock,
                                             log::WriteBudget::Policy stranger_lines) {
  return std::make_shared<HostState>(Private{}, device_id, bitrate_kbps, std::move(allow_control),
                                     std::move(clock), stranger_lines);
}

// A null allow_control becomes a flag set to false, so control stays off. A null clock falls back
// to unix_now() in seconds.
HostState::HostState(Private, std::uint32_t device_id, std::uint32_t bitrate_kbps,
                     SharedFlag allow_control, UnixClock clock,
                     log::WriteBudget::Policy stranger_lines)
    : device_id_(device_id),
      bitrate_kbps_(bitrate_kbps),
      allow_control_(allow_control ? std::move(allow_control) : make_shared_flag(false)),
      clock_(clock ? std::move(clock)
                   : UnixClock([] { return static_cast<std::uint64_t>(unix_now()); })),
      stream_workers_(std::make_shared<StreamWorkers>()),
      stranger_warnings_(StrangerWarnings::create(stranger_lines)) {}

// Stops stream workers and capture before the tables are destroyed.
HostState::~HostState() { stop_streams(); }

void HostState::stop_streams() {
  stream_workers_->stop_all();
  stop_capture(*capture_hub_);
}

bool HostState::control_allowed() const { return allow_control_->load(); }

std::uint64_t HostState::now() const { return clock_(); }

// ---- credentials ----------------------------------------------------------------------

void HostState::set_long_term_key(const Bytes32& digest, std::uint64_t epoch) {
  {
    // The digest and the epoch are stored separately, so a concurrent reader can briefly see the
    // new digest next to the old epoch.
    std::lock_guard lock(long_term_mutex_);
    long_term_digest_ = digest;
  }
  cred_epoch_.store(epoch);
}

Bytes32 HostState::long_term_digest() const {
  std::lock_guard lock(long_term_mutex_);
  return long_term_digest_;
}

bool HostState::is_long_term_key(const Bytes32& digest) const {
  std::lock_guard lock(long_term_mutex_);
  return crypto::ct_equal(long_term_digest_, digest);
}

std::optional<Bytes32> HostState::temp_digest() const {
  std::lock_guard lock(temp_mutex_);
  return temp_digest_;
}

void HostState::set_temp_digest(std::optional<Bytes32> digest, bool one_shot) {
  std::lock_guard lock(temp_mutex_);
  // A reload that read host.json before the used code's replacement was saved must not
  // bring the used code back.
  if (digest && spent_temp_ && crypto::ct_equal(*digest, *spent_temp_)) digest.reset();
  // The one_shot flag is stored even when the digest was dropped as the spent code.
  temp_digest_ = digest;
  temp_one_shot_ = one_shot;
}

void HostState::forget_spent_temp() {
  std::lock_guard lock(temp_mutex_);
  spent_temp_.reset();
  temp_replacement_due_ = false;
}

bool HostState::is_spent_temp(const std::optional<Bytes32>& digest) const {
  std::lock_guard lock(temp_mutex_);
  return digest && spent_temp_ && crypto::ct_equal(*digest, *spent_temp_);
}

// Marks the replacement owed only while a spent code exists. It returns true only when none was
// owed before, so a repeated failure is not warned about twice. Example: the first failed save
// returns true and a second one returns false.
bool HostState::owe_temp_replacement() {
  std::lock_guard lock(temp_mutex_);
  const bool owed_before = temp_replacement_due_;
  temp_replacement_due_ = spent_temp_.has_value();
  return !owed_before;
}

bool HostState::temp_replacement_due() const {
  std::lock_guard lock(temp_mutex_);
  return temp_replacement_due_;
}

void HostState::settle_temp_replacement() {
  std::lock_guard lock(temp_mutex_);
  temp_replacement_due_ = false;
}

// Returns whether the file's code differs from the one noted last. Example: with A noted and
// spent, a file naming B clears the spent code and the debt, and returns true. None followed by
// none returns false.
bool HostState::note_temp_on_file(std::optional<Bytes32> digest) {
  std::lock_guard lock(temp_mutex_);
  // Only a code the file still names can come back through a reload, or needs replacing.
  if (spent_temp_ && !(digest && crypto::ct_equal(*digest, *spent_temp_))) {
    spent_temp_.reset();
    temp_replacement_due_ = false;
  }
  const bool changed = digest.has_value() != temp_on_file_.has_value() ||
                       (digest && !crypto::ct_equal(*digest, *temp_on_file_));
  temp_on_file_ = digest;
  return changed;
}

// An in-process mutex, separate from the identity folder's file lock. The unique_lock lets the
// caller hold it across a whole read and save.
std::unique_lock<std::mutex> HostState::lock_identity_file() {
  return std::unique_lock(identity_file_mutex_);
}

void HostState::set_identity_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(identity_path_mutex_);
  identity_path_ = std::move(path);
}

std::optional<std::filesystem::path> HostState::identity_path() const {
  std::lock_guard lock(identity_path_mutex_);
  return identity_path_;
}

// The long-term digest is replaced only when the file yields a device key, but the epoch is always
// stored. The temporary digest uses the code active at now(), so a code that has expired installs
// none.
void HostState::apply_identity(const identity::HostIdentity& identity) {
  if (auto key = identity.device_key()) {
    const Bytes32 digest = crypto::sha256(*key);
    crypto::wipe(*key);
    std::lock_guard lock(long_term_mutex_);
    long_term_digest_ = digest;
  }
  cred_epoch_.store(identity.cred_epoch);
  std::optional<Bytes32> temp;
  if (auto key = identity.active_temp_key_at(static_cast<std::int64_t>(now()))) {
    temp = crypto::sha256(*key);
    crypto::wipe(*key);
  }
  set_temp_digest(temp, identity.temp_one_shot);
  note_temp_on_file(temp_code_on_file(identity));
}

bool HostState::is_temp_key(const Bytes32& digest) const {
  std::lock_guard lock(temp_mutex_);
  return temp_digest_ && crypto::ct_equal(*temp_digest_, digest);
}

// Unlike claim_credential, this only tests a digest: it never spends a one-shot code and never
// consults session tokens.
bool HostState::match_access_key(const Bytes32& digest) const {
  if (is_long_term_key(digest)) return true;
  return is_temp_key(digest);
}

// Checks the long-term key first, then the temporary code, then session tokens. A one-shot code is
// moved to spent_temp_ under the same lock that matched it, so when two handshakes present it at
// once, only the first gets Temporary. The second falls through to the token lookup.
CredentialKind HostState::claim_credential(const Bytes32& digest) {
  if (is_long_term_key(digest)) return CredentialKind::LongTerm;
  {
    std::lock_guard lock(temp_mutex_);
    if (temp_digest_ && crypto::ct_equal(*temp_digest_, digest)) {
      if (temp_one_shot_) {
        spent_temp_ = temp_digest_;
        temp_digest_.reset();
      }
      return CredentialKind::Temporary;
    }
  }
  return has_live_token(digest) ? CredentialKind::SessionToken : CredentialKind::None;
}

// The order is the long-term digest, the temporary digest if any, then every token that survives
// the purge, in hash-map order.
std::vector<Bytes32> HostState::candidate_keys() {
  std::vector<Bytes32> out;
  out.push_back(long_term_digest());
  if (auto temp = temp_digest()) out.push_back(*temp);
  const auto at = now();
  std::lock_guard lock(tokens_mutex_);
  purge_locked(at);
  for (const auto& [digest, token] : session_tokens_) out.push_back(digest);
  return out;
}

// ---- session tokens -------------------------------------------------------------------

void HostState::purge_locked(std::uint64_t at) {
  // A token is expired once issued_at + lifetime <= now: the oldest expire first.
  while (!tokens_by_age_.empty()) {
    const auto oldest = tokens_by_age_.begin();
    const std::uint64_t issued = oldest->first.first;
    // Tokens stay while the clock has not moved past their issue time. Example: a token issued at
    // 1000 expires once the time reaches 1000 + kSessionTokenLifetime. tokens_by_age_ is ordered
    // oldest first, so the loop stops at the first token still young.
    if (at <= issued || at - issued < kSessionTokenLifetime) break;
    session_tokens_.erase(oldest->second);
    tokens_by_age_.erase(oldest);
  }
  // Tokens of an earlier generation are dead: a grant that raced with a reload may have
  // recorded one after the reload forgot the others. The table is capped, so this stays small.
  for (auto it = session_tokens_.begin(); it != session_tokens_.end();) {
    // This scan visits every token, but the table never exceeds kMaxSessionTokens.
    if (it->second.generation == token_generation_) {
      ++it;
      continue;
    }
    tokens_by_age_.erase(it->second.age);
    it = session_tokens_.erase(it);
  }
}

void HostState::record_token_locked(const Bytes32& digest, std::uint64_t issued_at,
                                    std::uint64_t generation) {
  // Recording a known digest again replaces its entry, giving it the new age and generation.
  if (auto known = session_tokens_.find(digest); known != session_tokens_.end()) {
    tokens_by_age_.erase(known->second.age);
    session_tokens_.erase(known);
  }
  // Evicts the oldest tokens until one slot is free, so the table holds at most kMaxSessionTokens
  // after the emplace.
  while (session_tokens_.size() >= kMaxSessionTokens) {
    const auto oldest = tokens_by_age_.begin();
    session_tokens_.erase(oldest->second);
    tokens_by_age_.erase(oldest);
  }
  // The running number separates tokens issued in the same second, so each age key in
  // tokens_by_age_ is unique.
  const TokenAge age{issued_at, next_token_number_++};
  session_tokens_.emplace(digest, Token{age, generation});
  tokens_by_age_.emplace(age, digest);
}

bool HostState::has_live_token(const Bytes32& digest) {
  const auto at = now();
  std::lock_guard lock(tokens_mutex_);
  purge_locked(at);
  return session_tokens_.contains(digest);
}

std::uint64_t HostState::token_generation() const {
  std::lock_guard lock(tokens_mutex_);
  return token_generation_;
}

// Only the SHA-256 of the token is stored; the plaintext goes to the caller alone. A token granted
// under a generation that clear_session_tokens has since ended is recorded anyway, then dropped by
// the next purge. Purging first keeps expired tokens from taking slots under the cap.
crypto::Secret32 HostState::issue_session_token(std::uint64_t granted_generation) {
  Bytes32 raw = crypto::random_32();
  crypto::Secret32 token(raw);
  crypto::wipe(raw);
  const Bytes32 digest = crypto::sha256(token.bytes());
  const auto at = now();
  std::lock_guard lock(tokens_mutex_);
  purge_locked(at);
  record_token_locked(digest, at, granted_generation);
  return token;
}

bool HostState::verify_session_token(crypto::View32 token) {
  // The purge leaves only tokens that are young enough and of the generation in force.
  return has_live_token(crypto::sha256(token));
}

// No purge runs here, so expired tokens not yet removed are still counted.
std::size_t HostState::session_token_count() const {
  std::lock_guard lock(tokens_mutex_);
  return session_tokens_.size();
}

// Bumping the generation also kills tokens that are recorded later under the old generation.
void HostState::clear_session_tokens() {
  std::lock_guard lock(tokens_mutex_);
  session_tokens_.clear();
  tokens_by_age_.clear();
  ++token_generation_;
}

// Records the token under the generation in force and the caller's issue time. No purge runs
// first.
void HostState::insert_session_token_digest(const Bytes32& digest, std::uint64_t issued_at) {
  std::lock_guard lock(tokens_mutex_);
  record_token_locked(digest, issued_at, token_generation_);
}

// ---- sessions -------------------------------------------------------------------------

SessionRegistration HostState::register_session(std::uint32_t session_id, session::SessionKey key,
                                                link::OutboundSender outbound,
                                                link::VideoMailbox mailbox, RevokeSender revoke) {
  // The session's grant epoch is the one in force at registration; sessions_before_epoch later
  // compares against it.
  const std::uint64_t epoch = cred_epoch_.load();
  // fetch_add gives each registration its own generation. After an id is re-registered, removing
  // the older registration finds no matching entries.
  const std::uint64_t generation = next_generation_.fetch_add(1);
  // Replaced values are destroyed as each statement ends, after its lock was released:
  // an old key is wiped, an old sender released, an old revoke sender dropped.
  replace(keys_mutex_, session_keys_, session_id,
          Entry<session::SessionKey>{generation, std::move(key)});
  replace(outbound_mutex_, outbound_, session_id,
          Entry<link::OutboundSender>{generation, std::move(outbound)});
  replace(mailboxes_mutex_, mailboxes_, session_id,
          Entry<link::VideoMailbox>{generation, std::move(mailbox)});
  replace(grant_epochs_mutex_, grant_epochs_, session_id, Entry<std::uint64_t>{generation, epoch});
  replace(revoke_mutex_, revoke_signals_, session_id,
          Entry<RevokeSender>{generation, std::move(revoke)});
  return SessionRegistration{session_id, generation};
}

void HostState::remove_session(const SessionRegistration& registration) {
  const auto id = registration.session_id;
  const auto gen = registration.generation;
  // The stop flag is not set by register_session; when set_stop_flag installed one, it is raised
  // and the session's stream workers are retired.
  if (auto flag = take_if(stop_flags_mutex_, stop_flags_, id, gen); flag && flag->value) {
    flag->value->store(true);
    stream_workers_->retire(id);
  }
  const bool removed = take_if(keys_mutex_, session_keys_, id, gen).has_value();
  take_if(outbound_mutex_, outbound_, id, gen);
  take_if(mailboxes_mutex_, mailboxes_, id, gen);
  take_if(grant_epochs_mutex_, grant_epochs_, id, gen);
  take_if(revoke_mutex_, revoke_signals_, id, gen);
  // The key table decides ownership. Document transfer and held input are cleaned up only when
  // this registration's key was still present.
  if (!removed) return;
  documents_->cancel_document_transfer(id);
  // A controller that drops mid-drag must not leave the host's button pressed.
  input_->release_held(id);
}

// The generation comes from the key table; set_stop_flag tags its flag with it.
std::optional<std::uint64_t> HostState::current_generation(std::uint32_t session_id) const {
  std::lock_guard lock(keys_mutex_);
  auto it = session_keys_.find(session_id);
  if (it == session_keys_.end()) return std::nullopt;
  return it->second.generation;
}

std::optional<RegisteredKey> HostState::session_key(std::uint32_t session_id) const {
  std::lock_guard lock(keys_mutex_);
  auto it = session_keys_.find(session_id);
  if (it == session_keys_.end()) return std::nullopt;
  return RegisteredKey{it->second.value, SessionRegistration{session_id, it->second.generation}};
}

std::optional<link::OutboundSender> HostState::outbound(std::uint32_t session_id) const {
  std::lock_guard lock(outbound_mutex_);
  auto it = outbound_.find(session_id);
  if (it == outbound_.end()) return std::nullopt;
  return it->second.value;
}

std::optional<link::VideoMailbox> HostState::mailbox(std::uint32_t session_id) const {
  std::lock_guard lock(mailboxes_mutex_);
  auto it = mailboxes_.find(session_id);
  if (it == mailboxes_.end()) return std::nullopt;
  return it->second.value;
}

std::optional<std::uint64_t> HostState::grant_epoch(std::uint32_t session_id) const {
  std::lock_guard lock(grant_epochs_mutex_);
  auto it = grant_epochs_.find(session_id);
  if (it == grant_epochs_.end()) return std::nullopt;
  return it->second.value;
}

// Each table is checked under its own lock in turn, so the result is not a single snapshot.
// Generations are ignored.
SessionPresence HostState::presence(std::uint32_t session_id) const {
  SessionPresence out;
  out.stop_flag = has(stop_flags_mutex_, stop_flags_, session_id);
  out.key = has(keys_mutex_, session_keys_, session_id);
  out.outbound = has(outbound_mutex_, outbound_, session_id);
  out.mailbox = has(mailboxes_mutex_, mailboxes_, session_id);
  out.grant_epoch = has(grant_epochs_mutex_, grant_epochs_, session_id);
  out.revoke_signal = has(revoke_mutex_, revoke_signals_, session_id);
  return out;
}

// Raises the flag of whatever registration holds the id now.
void HostState::raise_stop_flag(std::uint32_t session_id) {
  std::lock_guard lock(stop_flags_mutex_);
  auto it = stop_flags_.find(session_id);
  if (it != stop_flags_.end() && it->second.value) it->second.value->store(true);
}

// A session without a key entry gets no flag, and the flag given is discarded.
void HostState::set_stop_flag(std::uint32_t session_id, StopFlag flag) {
  auto generation = current_generation(session_id);
  if (!generation) return;
  replace(stop_flags_mutex_, stop_flags_, session_id,
          Entry<StopFlag>{*generation, std::move(flag)});
}

// The comparison is strict: a session granted under exactly `epoch` is kept.
std::vector<SessionRegistration> HostState::sessions_before_epoch(std::uint64_t epoch) const {
  std::vector<SessionRegistration> out;
  std::lock_guard lock(grant_epochs_mutex_);
  for (const auto& [id, entry] : grant_epochs_) {
    if (entry.value < epoch) out.push_back(SessionRegistration{id, entry.generation});
  }
  return out;
}

bool HostState::revoke_session(const SessionRegistration& registration, std::string_view reason) {
  const session::SessionMessage message(
      session::SessionMessage::SessionRevoked{std::string(reason)});
  return signal_session(registration, message);
}

// Locks are taken in a fixed order: keys, then outbound, then the revoke table inside take_if. The
// revoke entry is taken out even when the key or sender does not match. A registration is
// therefore signalled at most once, and a later call returns false.
bool HostState::signal_session(const SessionRegistration& registration,
                               const session::SessionMessage& message) {
  const auto id = registration.session_id;
  const auto gen = registration.generation;
  std::optional<Entry<RevokeSender>> signal;  // released unfired after the locks, if not fired
  bool queued = false;
  {
    std::lock_guard keys_lock(keys_mutex_);
    std::lock_guard outbound_lock(outbound_mutex_);
    signal = take_if(revoke_mutex_, revoke_signals_, id, gen);
    auto key = session_keys_.find(id);
    auto sender = outbound_.find(id);
    const bool key_ok = key != session_keys_.end() && key->second.generation == gen;
    const bool sender_ok = sender != outbound_.end() && sender->second.generation == gen;
    if (signal && key_ok && sender_ok) {
      // The revoke signal fires even if queueing the sealed message failed; the return value
      // reports only the queueing.
      queued =
          sender->second.value.send(session::seal_message(key->second.value, message)).has_value();
      signal->value.send();
    }
  }
  return queued;
}

// Passing the largest epoch selects every registered session with a grant epoch below that
// maximum. The count is of messages actually queued.
std::size_t HostState::end_sessions(std::string_view reason) {
  const session::SessionMessage bye(session::SessionMessage::Bye{std::string(reason)});
  std::size_t told = 0;
  for (const auto& registration :
       sessions_before_epoch(std::numeric_limits<std::uint64_t>::max())) {
    told += signal_session(registration, bye);
  }
  return told;
}

std::size_t HostState::tasks_running() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.running();
}

// The ledger shares tasks_mutex_ with the task set rather than having a lock of its own.
void HostState::set_direct_ledger(std::shared_ptr<admission::Ledger> ledger) {
  std::lock_guard lock(tasks_mutex_);
  direct_ledger_ = std::move(ledger);
}

std::shared_ptr<admission::Ledger> HostState::direct_ledger() const {
  std::lock_guard lock(tasks_mutex_);
  return direct_ledger_;
}

void HostState::abort_tasks() {
  std::lock_guard lock(tasks_mutex_);
  tasks_.abort_all();
}

}  // namespace ov::host
