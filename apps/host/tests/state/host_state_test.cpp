/*
 * Unit tests of HostState: the credential digests and epoch, session tokens with their expiry and
 * table cap, credential claims, and the per-session tables filled by register_session.
 * ClockedState injects a clock the test sets, so lifetimes can be checked at their exact boundary.
 * Session tokens are stored as SHA-256 digests of the granted secret, and candidate_keys lists the
 * long-term digest, then any temporary digest, then the live token digests. Sessions are keyed by
 * id, and each registration carries a generation, so removal or revocation through a stale
 * registration is ignored.
 */
#include "host/state/host_state.h"

#include <gtest/gtest.h>

#include <atomic>

#include "crypto/hash.h"
#include "host/tests/test_support.h"
#include "identity/host_identity.h"
#include "session/sealing.h"

namespace ov::host {
namespace {

using testing::digest_of_code;
using testing::filled;

/// A state whose clock the test sets.
struct ClockedState {
  // The counter is shared with the clock lambda, so at() changes the time the state reads without
  // recreating the state.
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  // The fourth argument replaces the state's clock with a read of the shared counter.
  std::shared_ptr<HostState> state =
      HostState::create(42, 8000, make_shared_flag(true), [now = now] { return now->load(); });
  void at(std::uint64_t t) { now->store(t); }
};

TEST(HostStateTest, StartsWithEpochOneZeroDigestAndNothingElse) {
  auto flag = make_shared_flag(false);
  auto state = HostState::create(7, 5000, flag);
  EXPECT_EQ(state->device_id(), 7u);
  EXPECT_EQ(state->bitrate_kbps(), 5000u);
  EXPECT_EQ(state->cred_epoch(), 1u);
  EXPECT_EQ(state->long_term_digest(), Bytes32{});
  EXPECT_FALSE(state->temp_digest());
  EXPECT_FALSE(state->identity_path());
  // The flag is the caller's object, not a copy.
  EXPECT_EQ(state->allow_control().get(), flag.get());
  flag->store(true);
  EXPECT_TRUE(state->control_allowed());
}

// The boundary is traced from issue time t: the token is valid at t + lifetime − 1 and refused at
// t + lifetime.
TEST(HostStateTest, TokenLivesJustUnderSevenDays) {
  ClockedState c;
  c.at(1'000'000);
  auto token = c.state->issue_session_token();
  c.at(1'000'000 + kSessionTokenLifetime - 1);
  EXPECT_TRUE(c.state->verify_session_token(token.bytes()));
  c.at(1'000'000 + kSessionTokenLifetime);
  EXPECT_FALSE(c.state->verify_session_token(token.bytes()));
  EXPECT_EQ(c.state->session_token_count(), 0u) << "the expired entry is purged by that call";
}

// The clock is set back, so the token's age would be negative. It is treated as fresh rather than
// as expired.
TEST(HostStateTest, TokenIssuedInTheFutureCountsAsNew) {
  ClockedState c;
  c.at(5'000'000);
  auto token = c.state->issue_session_token();
  c.at(4'000'000);  // clock set back
  EXPECT_TRUE(c.state->verify_session_token(token.bytes()));
}

// A digest matching nothing is refused, but the call still drops the token that expired at exactly
// its lifetime.
TEST(HostStateTest, UnknownTokenIsRefusedAndStillPurges) {
  ClockedState c;
  c.at(100);
  c.state->issue_session_token();
  c.at(100 + kSessionTokenLifetime);
  EXPECT_FALSE(c.state->verify_session_token(filled(9)));
  EXPECT_EQ(c.state->session_token_count(), 0u);
}

TEST(HostStateTest, TokenTableKeepsTheNewestUpToItsCap) {
  ClockedState c;
  c.at(2'000'000);
  std::vector<crypto::Secret32> tokens;
  for (std::size_t i = 0; i < kMaxSessionTokens + 3; ++i) {
    // Several grants in one second keep their order too.
    c.at(2'000'000 + i / 4);
    tokens.push_back(c.state->issue_session_token());
  }
  EXPECT_EQ(c.state->session_token_count(), kMaxSessionTokens);
  // The three oldest went first; every later one is kept.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(c.state->verify_session_token(tokens[i].bytes())) << i;
  }
  for (std::size_t i = 3; i < tokens.size(); ++i) {
    EXPECT_TRUE(c.state->verify_session_token(tokens[i].bytes())) << i;
  }
  // No temporary digest is set, so the candidates are the long-term digest plus each kept token.
  EXPECT_EQ(c.state->candidate_keys().size(), 1 + kMaxSessionTokens);
}

// The entries are inserted out of time order. At +30, the +10 entry is lifetime + 20 old and the
// +30 entry exactly lifetime old, so both are dropped. At +50, the +50 entry reaches lifetime too,
// leaving only the future-dated filled(5).
TEST(HostStateTest, ExpiredTokensArePurgedOldestFirstWhateverTheirOrderOfEntry) {
  ClockedState c;
  c.at(10'000'000);
  c.state->insert_session_token_digest(filled(3), 10'000'000 - kSessionTokenLifetime + 50);
  c.state->insert_session_token_digest(filled(4), 10'000'000 - kSessionTokenLifetime + 10);
  c.state->insert_session_token_digest(filled(5), 10'000'000 + 100);  // issued "later"
  c.state->insert_session_token_digest(filled(6), 10'000'000 - kSessionTokenLifetime + 30);
  c.at(10'000'000 + 30);
  EXPECT_EQ(c.state->candidate_keys().size(), 1 + 2u) << "the tokens of +10 and +30 expired";
  EXPECT_EQ(c.state->session_token_count(), 2u);
  c.at(10'000'000 + 50);
  const std::vector<Bytes32> left = c.state->candidate_keys();
  ASSERT_EQ(left.size(), 1 + 1u);
  // Index 0 holds the long-term digest, which stays all zero because it is never set.
  EXPECT_EQ(left[1], filled(5));
}

TEST(HostStateTest, CandidatesAreLongTermThenTemporaryThenLiveTokens) {
  ClockedState c;
  const Bytes32 long_term = filled(1);
  // The second argument becomes the credential epoch.
  c.state->set_long_term_key(long_term, 3);
  EXPECT_EQ(c.state->cred_epoch(), 3u);
  EXPECT_EQ(c.state->candidate_keys(), std::vector<Bytes32>{long_term});

  const Bytes32 temp = filled(2);
  c.state->set_temp_digest(temp);
  auto t1 = c.state->issue_session_token();
  auto t2 = c.state->issue_session_token();
  c.at(1'000'000 - kSessionTokenLifetime);  // make an expired third entry: issued long ago
  // Issued at time 0, this entry is expired once the clock returns to 1'000'000, so only t1 and t2
  // are listed after the two fixed keys.
  c.state->insert_session_token_digest(filled(3), 0);
  c.at(1'000'000);
  const auto candidates = c.state->candidate_keys();
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0], long_term);
  EXPECT_EQ(candidates[1], temp);
  // The order among the tokens is not asserted, so each digest is looked for anywhere in the tail.
  std::vector<Bytes32> tokens(candidates.begin() + 2, candidates.end());
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), crypto::sha256(t1.bytes())), tokens.end());
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), crypto::sha256(t2.bytes())), tokens.end());
}

TEST(HostStateTest, AccessKeyMatchesTellLongTermTemporaryAndTokensApart) {
  ClockedState c;
  c.state->set_long_term_key(filled(1), 1);
  c.state->set_temp_digest(filled(2));
  auto token = c.state->issue_session_token();
  const Bytes32 token_digest = crypto::sha256(token.bytes());
  struct Row {
    const char* name;
    Bytes32 digest;
    bool access;
    bool temp;
  };
  for (const Row& row :
       {Row{"temporary", filled(2), true, true}, Row{"long-term", filled(1), true, false},
        Row{"token", token_digest, false, false}, Row{"other", filled(7), false, false}}) {
    // Both codes grant access, but session tokens do not. Only the temporary digest counts as
    // temporary.
    EXPECT_EQ(c.state->match_access_key(row.digest), row.access) << row.name;
    EXPECT_EQ(c.state->is_temp_key(row.digest), row.temp) << row.name;
  }
}

TEST(HostStateTest, OneShotTemporaryCodeIsClaimedOnceAndNeverInstalledAgain) {
  ClockedState c;
  c.state->set_long_term_key(filled(1), 1);
  c.state->set_temp_digest(filled(2), /*one_shot=*/true);
  EXPECT_EQ(c.state->claim_credential(filled(2)), CredentialKind::Temporary);
  // A one-shot claim consumes the code, and a second claim of the same digest matches nothing.
  EXPECT_EQ(c.state->claim_credential(filled(2)), CredentialKind::None) << "claimed already";
  // A reload that read the file before the replacement was saved brings nothing back.
  c.state->set_temp_digest(filled(2), true);
  EXPECT_FALSE(c.state->temp_digest());
  c.state->set_temp_digest(filled(3), true);
  EXPECT_EQ(c.state->temp_digest(), filled(3));

  c.state->set_temp_digest(filled(4), /*one_shot=*/false);
  EXPECT_EQ(c.state->claim_credential(filled(4)), CredentialKind::Temporary);
  EXPECT_EQ(c.state->claim_credential(filled(4)), CredentialKind::Temporary)
      << "a reusable code stays";
  EXPECT_EQ(c.state->claim_credential(filled(1)), CredentialKind::LongTerm);
  auto token = c.state->issue_session_token();
  // A claim reports which kind of credential matched: long-term, temporary, or the token's SHA-256
  // digest.
  EXPECT_EQ(c.state->claim_credential(crypto::sha256(token.bytes())), CredentialKind::SessionToken);
  EXPECT_EQ(c.state->claim_credential(filled(9)), CredentialKind::None);
}

TEST(HostStateTest, TokenGrantedUnderAnEpochReplacedMeanwhileIsDeadOnArrival) {
  ClockedState c;
  c.state->set_long_term_key(filled(1), 1);
  // The generation is captured before the reload, as a handshake would capture it at its
  // credential check.
  const std::uint64_t checked_in = c.state->token_generation();
  // The reload lands between the handshake's credential check and its grant.
  c.state->set_long_term_key(filled(2), 2);
  c.state->clear_session_tokens();
  // A grant under the stale generation returns a secret but stores nothing, so the secret is never
  // accepted.
  auto late = c.state->issue_session_token(checked_in);
  EXPECT_FALSE(c.state->verify_session_token(late.bytes()));
  EXPECT_EQ(c.state->session_token_count(), 0u);
  auto current = c.state->issue_session_token(c.state->token_generation());
  EXPECT_TRUE(c.state->verify_session_token(current.bytes()));
}

// The helper builds a long-term code and a one-shot temporary code, then overrides the expiry with
// the given value and the epoch with 4.
identity::HostIdentity identity_with_temp(std::int64_t expires_at) {
  auto identity = identity::HostIdentity::generate(42, "LONGCODE2345").identity;
  identity = identity.with_temp_code("TEMPCODE6789", 3600, true).identity;
  identity.temp_expires_at = expires_at;
  identity.cred_epoch = 4;
  return identity;
}

TEST(HostStateTest, ApplyIdentityInstallsDigestsAndEpoch) {
  ClockedState c;
  c.state->apply_identity(identity_with_temp(2'000'000));
  EXPECT_EQ(c.state->long_term_digest(), digest_of_code("LONGCODE2345"));
  EXPECT_EQ(c.state->temp_digest(), digest_of_code("TEMPCODE6789"));
  EXPECT_EQ(c.state->cred_epoch(), 4u);
}

TEST(HostStateTest, ApplyIdentityWithDamagedTokenKeepsTheLongTermDigestOnly) {
  ClockedState c;
  c.state->set_long_term_key(filled(1), 1);
  auto identity = identity_with_temp(2'000'000);
  // A device token of 64 'z' characters makes only the long-term part fail. The earlier long-term
  // digest survives while the epoch and temporary code still apply.
  identity.device_token = std::string(64, 'z');
  c.state->apply_identity(identity);
  EXPECT_EQ(c.state->long_term_digest(), filled(1));
  EXPECT_EQ(c.state->cred_epoch(), 4u);
  EXPECT_EQ(c.state->temp_digest(), digest_of_code("TEMPCODE6789"));
}

TEST(HostStateTest, ApplyIdentityWithExpiredTemporaryCodeLeavesNone) {
  ClockedState c;
  c.state->set_temp_digest(filled(2));
  // An expiry equal to the current clock counts as expired, and applying it also removes the
  // temporary digest installed earlier.
  c.state->apply_identity(identity_with_temp(1'000'000));  // expires exactly now
  EXPECT_FALSE(c.state->temp_digest());
}

// ---- sessions -------------------------------------------------------------------------

session::SessionKey key_of(std::uint8_t fill, std::uint32_t id) {
  // The session key uses the filler byte as its 32-byte secret, tagged with the session id.
  return session::SessionKey{crypto::Secret32(filled(fill)), id};
}

/// One link's ends as a handshake creates them.
struct StateLink {
  // The test keeps each receiver, so it can watch the state release the senders it was given.
  rt::UnboundedChannel<protocol::Frame> outbound = rt::unbounded_channel<protocol::Frame>();
  link::VideoMailbox mailbox;
  rt::OneShot<void> revoke = rt::oneshot<void>();
};

SessionRegistration enter(HostState& state, std::uint32_t id, std::uint8_t fill, StateLink& link) {
  // The outbound sender is handed over as a copy, while the revoke sender is moved, leaving the
  // state as its only holder.
  return state.register_session(id, key_of(fill, id), link.outbound.sender, link.mailbox,
                                std::move(link.revoke.sender));
}

TEST(HostStateTest, RegisterFillsEveryTableUnderTheEpochInForce) {
  ClockedState c;
  c.state->set_long_term_key(filled(1), 6);
  StateLink link;
  auto reg = enter(*c.state, 0x80000001, 5, link);
  EXPECT_EQ(reg.session_id, 0x80000001u);
  const auto p = c.state->presence(0x80000001);
  EXPECT_TRUE(p.all_registered());
  EXPECT_FALSE(p.stop_flag);
  // The epoch in force at registration (6) is recorded per session.
  EXPECT_EQ(c.state->grant_epoch(0x80000001), 6u);
  auto key = c.state->session_key(0x80000001);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key.key, crypto::Secret32(filled(5)));
  EXPECT_EQ(key->registration, reg);
  EXPECT_TRUE(c.state->outbound(0x80000001)->same_channel(link.outbound.sender));
  EXPECT_TRUE(*c.state->mailbox(0x80000001) == link.mailbox);
}

TEST(HostStateTest, RegisteringAnIdAgainReplacesEveryEntry) {
  ClockedState c;
  StateLink first, second;
  auto old_reg = enter(*c.state, 9, 1, first);
  // Emptying the test's own copy leaves the state's copy as the only sender, so its release shows
  // as Closed.
  first.outbound.sender = link::OutboundSender();  // the table's sender is now the last one
  auto new_reg = enter(*c.state, 9, 2, second);
  EXPECT_NE(old_reg, new_reg);
  EXPECT_EQ(c.state->session_key(9)->key.key, crypto::Secret32(filled(2)));
  EXPECT_TRUE(*c.state->mailbox(9) == second.mailbox);
  // The replaced sender and revoke signal were let go: the old link sees both closed.
  EXPECT_EQ(first.outbound.receiver.try_recv().error(), rt::RecvFailure::Closed);
  EXPECT_EQ(first.revoke.receiver.try_recv().error(), rt::RecvFailure::Closed);
  // The second link's revoke sender is still held by the state, so its receiver is merely empty.
  EXPECT_EQ(second.revoke.receiver.try_recv().error(), rt::RecvFailure::Empty);
}

TEST(HostStateTest, RemovalOfAStaleRegistrationLeavesTheNewerSessionAlone) {
  ClockedState c;
  StateLink first, second;
  auto old_reg = enter(*c.state, 9, 1, first);
  auto new_reg = enter(*c.state, 9, 2, second);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  c.state->set_stop_flag(9, flag);

  // The old registration's generation no longer matches, so every table entry and the stop flag
  // stay in place.
  c.state->remove_session(old_reg);
  EXPECT_TRUE(c.state->presence(9).all_registered());
  EXPECT_TRUE(c.state->presence(9).stop_flag);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(second.revoke.receiver.try_recv().error(), rt::RecvFailure::Empty);

  // Removing the current registration clears all entries, raises the stop flag, and releases the
  // revoke sender.
  c.state->remove_session(new_reg);
  EXPECT_FALSE(c.state->presence(9).any());
  EXPECT_TRUE(flag->load()) << "removal stops the session's encoder";
  EXPECT_EQ(second.revoke.receiver.try_recv().error(), rt::RecvFailure::Closed);
}

TEST(HostStateTest, RemovingAnUnknownSessionChangesNothing) {
  ClockedState c;
  StateLink link;
  auto reg = enter(*c.state, 1, 1, link);
  // A wrong id with a valid generation, and a wrong id with an unknown generation, both leave
  // session 1 untouched.
  c.state->remove_session(SessionRegistration{2, reg.generation});
  c.state->remove_session(SessionRegistration{2, 12345});
  EXPECT_TRUE(c.state->presence(1).all_registered());
  c.state->remove_session(reg);
  c.state->remove_session(reg);  // twice is harmless
  EXPECT_FALSE(c.state->presence(1).any());
}

TEST(HostStateTest, StopFlagsFollowStreamStartAndStop) {
  ClockedState c;
  auto orphan = std::make_shared<std::atomic<bool>>(false);
  // A stop flag for an id that has no registration is not stored.
  c.state->set_stop_flag(3, orphan);  // not registered: ignored
  EXPECT_FALSE(c.state->presence(3).stop_flag);

  StateLink link;
  enter(*c.state, 3, 1, link);
  auto first = std::make_shared<std::atomic<bool>>(false);
  c.state->set_stop_flag(3, first);
  c.state->raise_stop_flag(3);
  EXPECT_TRUE(first->load());
  EXPECT_TRUE(c.state->presence(3).stop_flag) << "StreamStop keeps the entry";
  auto second = std::make_shared<std::atomic<bool>>(false);
  // Raising acts on the flag installed at that moment; a flag set afterwards starts lowered.
  c.state->set_stop_flag(3, second);
  EXPECT_FALSE(second->load());
}

TEST(HostStateTest, RevokeQueuesASealedSessionRevokedAndFiresTheSignal) {
  ClockedState c;
  StateLink link;
  auto reg = enter(*c.state, 77, 4, link);
  EXPECT_TRUE(c.state->revoke_session(reg, "bye now"));
  auto frame = link.outbound.receiver.try_recv();
  ASSERT_TRUE(frame);
  // The frame is sealed with the session's own key, so the peer's copy of that key opens it.
  auto opened = session::open_message(key_of(4, 77), frame->payload);
  ASSERT_TRUE(opened && *opened);
  const auto* revoked = std::get_if<session::SessionMessage::SessionRevoked>(&(*opened)->value);
  ASSERT_NE(revoked, nullptr);
  EXPECT_EQ(revoked->reason, "bye now");
  EXPECT_EQ(link.revoke.receiver.try_recv(), true);
  // Firing takes the revoke signal out of the table, while the key and the other entries remain.
  EXPECT_FALSE(c.state->presence(77).revoke_signal);
  EXPECT_TRUE(c.state->presence(77).key) << "revocation leaves the removal to the caller";
}

TEST(HostStateTest, RevokeWithoutAWorkingChannelReleasesTheSignalUnfired) {
  ClockedState c;
  StateLink link;
  auto reg = enter(*c.state, 5, 4, link);
  // Dropping the receiver makes queueing the revocation fail, so revoke returns false and drops
  // the signal sender without firing it.
  link.outbound.receiver = rt::Receiver<protocol::Frame>();  // the writer is gone
  EXPECT_FALSE(c.state->revoke_session(reg, "x"));
  EXPECT_NE(link.revoke.receiver.try_recv().error(), rt::RecvFailure::Empty);
  // A stale registration revokes nothing.
  StateLink other;
  auto current = enter(*c.state, 6, 4, other);
  // A generation that does not match the current registration revokes nothing, and the signal
  // stays pending.
  EXPECT_FALSE(c.state->revoke_session(SessionRegistration{6, current.generation + 100}, "x"));
  EXPECT_EQ(other.revoke.receiver.try_recv().error(), rt::RecvFailure::Empty);
}

TEST(HostStateTest, SessionsBeforeAnEpochAreListedByAscendingId) {
  ClockedState c;
  StateLink a, b, d;
  c.state->set_long_term_key(filled(1), 1);
  auto r5 = enter(*c.state, 5, 1, a);
  auto r2 = enter(*c.state, 2, 1, b);
  c.state->set_long_term_key(filled(1), 2);
  enter(*c.state, 3, 1, d);
  // Sessions 5 and 2 were registered under epoch 1 and come back sorted by id. Session 3,
  // registered under epoch 2, is not listed.
  EXPECT_EQ(c.state->sessions_before_epoch(2), (std::vector<SessionRegistration>{r2, r5}));
  // The comparison is strict: no session holds an epoch below 1.
  EXPECT_TRUE(c.state->sessions_before_epoch(1).empty());
}

}  // namespace
}  // namespace ov::host
