/*
 * Exercises the host's credential handling on a HostState: reload_credentials installing a
 * long-term digest and epoch, rotate_temp_password and retry_temp_replacement for one-shot
 * temporary codes, and reload_host_json reading host.json. Sessions are registered through Link
 * fixtures, whose outbound channel, video mailbox and revoke oneshot are held by the test, so
 * revocations can be read straight off the channels. IdentityFile keeps a host.json in a temporary
 * folder and builds states from it, while FileSizeLimit and a held folder lock block writes to it.
 * The last test runs a real frame writer over loopback to show that a revoked peer reads its
 * queued frames, then SessionRevoked, then the end of the stream.
 */
#include "host/state/credentials.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/time_text.h"
#include "crypto/hash.h"
#include "host/tests/test_support.h"
#include "identity/host_identity.h"
#include "link/frame_writer.h"
#include "link/tcp_halves.h"
#include "log/testing.h"
#include "platform/folder_lock.h"
#include "runtime/runtime.h"
#include "session/sealing.h"
#include "tests/support/log_count.h"
#include "transport/frame_io.h"

namespace ov::host {
namespace {

using namespace std::chrono_literals;
using testsupport::count_containing;

using log::testing::Capture;
using testing::digest_of_code;
using testing::filled;
using testing::TempDir;

// One session's channels in the shape register_session takes them; enter fills in key.
struct Link {
  rt::UnboundedChannel<protocol::Frame> outbound = rt::unbounded_channel<protocol::Frame>();
  link::VideoMailbox mailbox;
  // The state gets the sender, and the test keeps the receiver to see whether the signal fired or
  // was dropped.
  rt::OneShot<void> revoke = rt::oneshot<void>();
  session::SessionKey key;
};

SessionRegistration enter(HostState& state, std::uint32_t id, Link& link) {
  // Only the id's low byte reaches filled: 0x80000001 casts to 1 and 0x80000002 to 2, giving the
  // two sessions different secrets.
  link.key = session::SessionKey{crypto::Secret32(filled(static_cast<std::uint8_t>(id))), id};
  // The revoke sender is moved into the state, while the outbound sender stays in the Link, where
  // the first test later resets it itself.
  return state.register_session(id, link.key, link.outbound.sender, link.mailbox,
                                std::move(link.revoke.sender));
}

TEST(ReloadCredentialsTest, NewEpochRevokesOlderSessionsAndForgetsTokens) {
  Capture capture("ov_host");
  auto state = HostState::create(1, 5000, make_shared_flag(true));
  // Starting at epoch 1, a reload at epoch 2 with a different digest is the case that revokes.
  state->set_long_term_key(filled(1), 1);
  Link a, b;
  enter(*state, 0x80000001, a);
  enter(*state, 0x80000002, b);
  state->issue_session_token();
  state->issue_session_token();
  state->issue_session_token();

  // Returns true because something changed; the higher epoch revokes both registered sessions and
  // all three tokens are dropped.
  EXPECT_TRUE(reload_credentials(*state, filled(2), 2));

  EXPECT_EQ(state->cred_epoch(), 2u);
  EXPECT_EQ(state->long_term_digest(), filled(2));
  EXPECT_EQ(state->session_token_count(), 0u);
  // Each revoked session must get a SessionRevoked sealed under its own key, see its revoke
  // oneshot fire with a value, and lose its registration.
  for (Link* link : {&a, &b}) {
    const auto id = link->key.session_id;
    auto frame = link->outbound.receiver.try_recv();
    ASSERT_TRUE(frame) << id;
    auto opened = session::open_message(link->key, frame->payload);
    ASSERT_TRUE(opened && *opened) << id;
    const auto* revoked = std::get_if<session::SessionMessage::SessionRevoked>(&(*opened)->value);
    ASSERT_NE(revoked, nullptr) << id;
    EXPECT_EQ(revoked->reason, "设备访问码已更新（host passwd），旧会话已终止");
    EXPECT_EQ(link->revoke.receiver.try_recv(), true) << id;
    EXPECT_FALSE(state->presence(id).any()) << id;
    // The session's own sender was released too: after the revocation the channel ends.
    link->outbound.sender = link::OutboundSender();
    EXPECT_EQ(link->outbound.receiver.try_recv().error(), rt::RecvFailure::Closed) << id;
  }
  // The ids appear in decimal (0x80000001 is 2147483649, 0x80000002 is 2147483650), and each
  // revocation is logged exactly once.
  EXPECT_EQ(
      count_containing(
          capture,
          "会话 2147483649 已下发 SessionRevoked：设备访问码已更新（host passwd），旧会话已终止"),
      1u);
  EXPECT_EQ(count_containing(capture, "会话 2147483650 已下发 SessionRevoked"), 1u);
  // The audit line reports the epoch change, the three dropped tokens and the two revoked
  // sessions.
  EXPECT_TRUE(capture.contains(
      "[audit] credential reload: epoch 1→2; 3 session_token 作废; 2 活动会话已 revoke"));
}

TEST(ReloadCredentialsTest, SameEpochAndDigestChangesNothing) {
  Capture capture("ov_host");
  auto state = HostState::create(1, 5000, make_shared_flag(true));
  state->set_long_term_key(filled(1), 3);
  state->issue_session_token();
  // Same digest and same epoch: the call returns false, keeps the token and logs nothing at all.
  EXPECT_FALSE(reload_credentials(*state, filled(1), 3));
  EXPECT_EQ(state->session_token_count(), 1u);
  EXPECT_TRUE(capture.texts().empty());
}

TEST(ReloadCredentialsTest, SameEpochOtherDigestDropsTokensButRevokesNoSession) {
  Capture capture("ov_host");
  auto state = HostState::create(1, 5000, make_shared_flag(true));
  state->set_long_term_key(filled(1), 3);
  Link a;
  enter(*state, 4, a);
  state->issue_session_token();
  // A new digest at the same epoch only drops tokens: the session stays, and its channel is Empty,
  // not Closed.
  EXPECT_TRUE(reload_credentials(*state, filled(2), 3));
  EXPECT_EQ(state->session_token_count(), 0u);
  EXPECT_TRUE(state->presence(4).all_registered());
  EXPECT_EQ(a.outbound.receiver.try_recv().error(), rt::RecvFailure::Empty);
  EXPECT_TRUE(capture.contains("epoch 3→3; 1 session_token 作废; 0 活动会话已 revoke"));
}

TEST(ReloadCredentialsTest, LowerEpochIsInstalledWithoutRevokingSessions) {
  auto state = HostState::create(1, 5000, make_shared_flag(true));
  state->set_long_term_key(filled(1), 5);
  Link a;
  enter(*state, 4, a);
  state->issue_session_token();
  // Going from epoch 5 to 2 with the same digest still counts as a change: the lower epoch is
  // installed and the token dropped, but the session is not revoked.
  EXPECT_TRUE(reload_credentials(*state, filled(1), 2));
  EXPECT_EQ(state->cred_epoch(), 2u);
  EXPECT_EQ(state->session_token_count(), 0u);
  EXPECT_TRUE(state->presence(4).all_registered());
}

TEST(ReloadCredentialsTest, SessionWithoutWorkingChannelIsStillSignalledAndRemoved) {
  Capture capture("ov_host");
  auto state = HostState::create(1, 5000, make_shared_flag(true));
  Link a;
  enter(*state, 4, a);
  // Dropping the receiver makes the SessionRevoked send fail, yet the signal and the removal must
  // still happen, and no delivery line is logged.
  a.outbound.receiver = rt::Receiver<protocol::Frame>();
  EXPECT_TRUE(reload_credentials(*state, filled(2), 2));
  // Anything but Empty passes, since the oneshot either fired or was closed.
  EXPECT_NE(a.revoke.receiver.try_recv().error(), rt::RecvFailure::Empty);
  EXPECT_FALSE(state->presence(4).any());
  EXPECT_EQ(count_containing(capture, "已下发"), 0u);
  EXPECT_TRUE(capture.contains("0 session_token 作废; 1 活动会话已 revoke"));
}

// ---- host.json ------------------------------------------------------------------------

struct IdentityFile {
  TempDir dir;
  std::filesystem::path path = dir.path() / "host.json";
  identity::HostIdentity identity;

  explicit IdentityFile(bool one_shot = true, std::string_view temp = "TEMPCODE6789") {
    // The identity gains a temporary code, one-shot unless the caller says otherwise, and is
    // written to the file at once.
    identity = identity::HostIdentity::generate(42, "LONGCODE2345").identity;
    identity = identity.with_temp_code(std::string(temp), std::nullopt, one_shot).identity;
    save();
  }
  void save() { EXPECT_TRUE(identity.save(path)); }
  /// A host state running on this file, its credentials installed.
  std::shared_ptr<HostState> host() const {
    // A fresh state pointed at the file, so that rotations save there, with the identity's
    // credentials applied.
    auto state = HostState::create(42, 5000, make_shared_flag(true));
    state->set_identity_path(path);
    state->apply_identity(identity);
    return state;
  }
  identity::HostIdentity read() const {
    auto loaded = identity::HostIdentity::load(path);
    EXPECT_TRUE(loaded && *loaded);
    return **loaded;
  }
};

TEST(RotateTempPasswordTest, OneShotCodeIsReplacedAndSaved) {
  Capture capture("ov_host");
  IdentityFile file;
  auto state = file.host();
  // The digest the state is expected to match for the initial temporary code.
  const Bytes32 old_temp = digest_of_code("TEMPCODE6789");
  ASSERT_TRUE(state->is_temp_key(old_temp));

  // A one-shot code is replaced by a new 12-character code saved with an expiry about 7200 seconds
  // ahead, checked to within 5 seconds.
  EXPECT_TRUE(rotate_temp_password(*state));

  const auto saved = file.read();
  ASSERT_TRUE(saved.temp_access_code);
  EXPECT_EQ(saved.temp_access_code->size(), 12u);
  EXPECT_NE(*saved.temp_access_code, "TEMPCODE6789");
  EXPECT_TRUE(saved.temp_one_shot);
  ASSERT_TRUE(saved.temp_expires_at);
  EXPECT_NEAR(static_cast<double>(*saved.temp_expires_at), static_cast<double>(unix_now() + 7200),
              5);
  EXPECT_FALSE(state->is_temp_key(old_temp)) << "the used code no longer opens a handshake";
  EXPECT_EQ(state->temp_digest(), digest_of_code(*saved.temp_access_code));
  EXPECT_TRUE(capture.contains("临时密码已用完并换新（新码已落盘，长度 12）"));
  // The new code must appear in no log line; only its length is logged.
  for (const auto& text : capture.texts()) {
    EXPECT_EQ(text.find(*saved.temp_access_code), std::string::npos) << "code logged: " << text;
  }
}

TEST(RotateTempPasswordTest, ReusableCodeStays) {
  IdentityFile file(/*one_shot=*/false);
  auto state = file.host();
  // A reusable code needs no rotation: the call returns true, the saved identity is unchanged, and
  // the old code still opens.
  EXPECT_TRUE(rotate_temp_password(*state));
  EXPECT_EQ(file.read(), file.identity);
  EXPECT_TRUE(state->is_temp_key(digest_of_code("TEMPCODE6789")));
}

TEST(RotateTempPasswordTest, NoPathOrNoFileDisablesTheTemporaryCredential) {
  auto state = HostState::create(42, 5000, make_shared_flag(true));
  state->set_temp_digest(filled(2));
  // With no identity path, the temporary digest is cleared and the call reports success.
  EXPECT_TRUE(rotate_temp_password(*state)) << "no file can bring the code back";
  EXPECT_FALSE(state->temp_digest());

  TempDir dir;
  // A path whose file does not exist leads to the same result.
  state->set_identity_path(dir.path() / "host.json");
  state->set_temp_digest(filled(2));
  EXPECT_TRUE(rotate_temp_password(*state)) << "no file can bring the code back";
  EXPECT_FALSE(state->temp_digest());
}

/// Makes every file write of this process fail with EFBIG while it lives (root ignores file
/// modes, so a read-only file would not stop the save).
class FileSizeLimit {
 public:
  // Lowers the soft file-size limit to one byte so writes fail with EFBIG; SIGXFSZ is ignored
  // first, so crossing the limit does not kill the process.
  FileSizeLimit() {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old_;
    tiny.rlim_cur = 1;
    setrlimit(RLIMIT_FSIZE, &tiny);
  }
  // Restores the limit first, then the previous SIGXFSZ handler.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

/// A road on which host.json cannot be written: `attempt` runs while it is blocked.
struct BlockedFile {
  const char* name;
  // The attempt arrives as a callback, so the block lasts exactly as long as the attempt runs.
  std::function<void(const IdentityFile&, const std::function<void()>&)> while_blocked;
};

std::vector<BlockedFile> blocked_files() {
  return {
      {"save fails",
       [](const IdentityFile&, const std::function<void()>& attempt) {
         // The limit is lifted when this object is destroyed at the end of the lambda.
         FileSizeLimit limit;
         attempt();
       }},
      {"folder lock busy",
       [](const IdentityFile& file, const std::function<void()>& attempt) {
         // Holding the folder lock here plays another writer, so rotations inside attempt cannot
         // take it.
         auto other_writer = platform::FolderLock::acquire(file.dir.path(), 0ms);
         ASSERT_TRUE(other_writer);
         attempt();
       }},
  };
}

/// A host on `file` whose one-shot code was just used.
std::shared_ptr<HostState> host_after_use(const IdentityFile& file, const Bytes32& used) {
  auto state = file.host();
  // Claiming the one-shot code returns Temporary and leaves the state with a used code, which is
  // where these tests begin.
  EXPECT_EQ(state->claim_credential(used), CredentialKind::Temporary);
  return state;
}

// A used one-shot code whose replacement cannot be written stays spent: the file still names
// it, and no reload may make it open a second session. Another code on file ends that.
TEST(RotateTempPasswordTest, AUsedCodeStaysSpentWhenItsReplacementCannotBeWritten) {
  const Bytes32 used = digest_of_code("TEMPCODE6789");
  for (const BlockedFile& row : blocked_files()) {
    Capture capture("ov_host");
    IdentityFile file;
    auto state = host_after_use(file, used);

    // While writes are blocked the rotation returns false, yet the spent digest is already gone
    // from memory.
    row.while_blocked(file, [&] { EXPECT_FALSE(rotate_temp_password(*state, 20ms)) << row.name; });
    EXPECT_FALSE(state->temp_digest()) << row.name;
    EXPECT_TRUE(capture.contains("临时密码轮换写盘失败：")) << row.name;
    EXPECT_EQ(file.read(), file.identity) << row.name << ": the file is unchanged";

    // Reloads read the used code from the file again, yet it stays spent.
    for (int reload = 0; reload < 2; ++reload) {
      // The file still names the used code, but no reload may reinstall it, and claiming it
      // returns None.
      reload_host_json(file.path, *state);
      EXPECT_FALSE(state->is_temp_key(used)) << row.name << " " << reload;
      EXPECT_EQ(state->claim_credential(used), CredentialKind::None) << row.name << " " << reload;
    }

    // Another writer puts a new code on file: it is installed and the spent one forgotten.
    file.identity = file.identity.with_temp_code("OTHERTEMP234", std::nullopt, true).identity;
    file.save();
    // A different code on file is installed by the reload, and the spent one stays forgotten.
    reload_host_json(file.path, *state);
    EXPECT_TRUE(state->is_temp_key(digest_of_code("OTHERTEMP234"))) << row.name;
    EXPECT_FALSE(state->is_temp_key(used)) << row.name;
  }
}

// The replacement that could not be written is owed: tried again, it is written once the
// file can be written, said once as it fails and once as it is written, and a host started
// from the file afterwards knows nothing of the used code.
TEST(RotateTempPasswordTest, AnOwedReplacementIsWrittenOnceTheFileCanBeWritten) {
  const Bytes32 used = digest_of_code("TEMPCODE6789");
  for (const BlockedFile& row : blocked_files()) {
    Capture capture("ov_host");
    IdentityFile file;
    auto state = host_after_use(file, used);

    // The two retries inside the block fail again but add no log line, so the failure is logged
    // exactly once.
    row.while_blocked(file, [&] {
      EXPECT_FALSE(rotate_temp_password(*state, 20ms)) << row.name;
      retry_temp_replacement(*state, 20ms);
      retry_temp_replacement(*state, 20ms);
    });
    EXPECT_EQ(count_containing(capture, "临时密码轮换写盘失败："), 1u) << row.name;
    EXPECT_TRUE(state->temp_replacement_due()) << row.name;
    EXPECT_EQ(file.read(), file.identity) << row.name << ": the file is unchanged";

    // With the block lifted, a single retry writes a new one-shot code and clears the debt; the
    // retry after it changes nothing.
    retry_temp_replacement(*state, 20ms);
    const auto saved = file.read();
    ASSERT_TRUE(saved.temp_access_code) << row.name;
    EXPECT_NE(*saved.temp_access_code, "TEMPCODE6789") << row.name;
    EXPECT_TRUE(saved.temp_one_shot) << row.name;
    EXPECT_EQ(state->temp_digest(), digest_of_code(*saved.temp_access_code)) << row.name;
    EXPECT_FALSE(state->temp_replacement_due()) << row.name;
    retry_temp_replacement(*state, 20ms);  // nothing is owed any more
    EXPECT_EQ(file.read(), saved) << row.name;
    EXPECT_EQ(count_containing(capture, "临时密码已用完并换新（新码已落盘，长度 12）"), 1u)
        << row.name;
    EXPECT_EQ(count_containing(capture, "临时密码轮换写盘失败："), 1u) << row.name;

    // A state built only from the saved file rejects the used code.
    auto restarted = HostState::create(42, 5000, make_shared_flag(true));
    restarted->apply_identity(saved);
    EXPECT_EQ(restarted->claim_credential(used), CredentialKind::None) << row.name;
  }
}

// Once host.json no longer names the used code, nothing is owed: another writer's code is
// never written over.
TEST(RotateTempPasswordTest, AnOwedReplacementEndsWhenTheFileNoLongerNamesTheUsedCode) {
  struct Row {
    const char* name;
    std::function<void(IdentityFile&)> change;
  };
  const Row rows[] = {
      {"another code",
       [](IdentityFile& file) {
         file.identity = file.identity.with_temp_code("OTHERTEMP234", std::nullopt, true).identity;
         file.save();
       }},
      {"file removed", [](IdentityFile& file) { std::filesystem::remove(file.path); }},
  };
  for (const Row& row : rows) {
    Capture capture("ov_host");
    IdentityFile file;
    auto state = host_after_use(file, digest_of_code("TEMPCODE6789"));
    {
      // The held lock makes the rotation fail and leaves a replacement owed; the row's change
      // happens under the lock, as another writer's would.
      auto other_writer = platform::FolderLock::acquire(file.dir.path(), 0ms);
      ASSERT_TRUE(other_writer) << row.name;
      EXPECT_FALSE(rotate_temp_password(*state, 20ms)) << row.name;
      row.change(file);
    }
    ASSERT_TRUE(state->temp_replacement_due()) << row.name;

    // The retry finds the file no longer naming the used code, so it drops the debt without
    // writing, leaves no temporary digest and logs no replacement.
    retry_temp_replacement(*state, 20ms);
    EXPECT_FALSE(state->temp_replacement_due()) << row.name;
    EXPECT_FALSE(state->temp_digest()) << row.name;
    EXPECT_EQ(count_containing(capture, "临时密码已用完并换新"), 0u) << row.name;
    // When the file was removed, there is nothing to read back.
    if (std::filesystem::exists(file.path)) {
      EXPECT_EQ(file.read(), file.identity) << row.name << ": the other writer's code stays";
    }
  }
}

TEST(ReloadHostJsonTest, ChangedCodeAndEpochAreInstalled) {
  Capture capture("ov_host");
  IdentityFile file;
  auto state = HostState::create(42, 5000, make_shared_flag(true));
  state->apply_identity(file.identity);
  state->issue_session_token();
  // with_access_code raises the epoch, so the reload below installs epoch 2 and clears the token.
  file.identity = file.identity.with_access_code("NEWCODE23456");
  file.save();

  reload_host_json(file.path, *state);
  EXPECT_EQ(state->cred_epoch(), 2u);
  EXPECT_EQ(state->long_term_digest(), digest_of_code("NEWCODE23456"));
  EXPECT_EQ(state->session_token_count(), 0u);
  EXPECT_TRUE(capture.contains("host.json 热重载完成：epoch 2，长久凭据已更新"));

  capture.clear();
  reload_host_json(file.path, *state);  // nothing changed: only the temporary digest is set
  EXPECT_TRUE(capture.texts().empty());
}

// A hand-edited host.json may change a code and keep the epoch. The tokens granted before
// the reload end all the same, the one a login that checked its credential before the
// reload receives after it included; tokens granted afterwards live.
TEST(ReloadHostJsonTest, AChangedCodeEndsEarlierTokensUnderTheSameEpoch) {
  struct Row {
    const char* name;
    std::function<void(identity::HostIdentity&)> edit;
  };
  const Row rows[] = {
      {"long-term code, epoch kept",
       [](identity::HostIdentity& identity) {
         // The epoch is put back after with_access_code, so only the code changes.
         const std::uint64_t epoch = identity.cred_epoch;
         identity = identity.with_access_code("NEWCODE23456");
         identity.cred_epoch = epoch;
       }},
      {"temporary code",
       [](identity::HostIdentity& identity) {
         identity = identity.with_temp_code("OTHERTEMP234", std::nullopt, true).identity;
       }},
  };
  for (const Row& row : rows) {
    Capture capture("ov_host");
    IdentityFile file;
    auto state = file.host();
    const std::uint64_t epoch = state->cred_epoch();
    const crypto::Secret32 earlier = state->issue_session_token();
    // The generation is read after issuing, as a login that checked its credential would record it
    // before the reload.
    const std::uint64_t checked_in = state->token_generation();

    row.edit(file.identity);
    file.save();
    reload_host_json(file.path, *state);

    EXPECT_EQ(state->cred_epoch(), epoch) << row.name;
    EXPECT_FALSE(state->verify_session_token(earlier.bytes())) << row.name;
    // A token issued with the pre-reload generation after the reload does not verify.
    const crypto::Secret32 late = state->issue_session_token(checked_in);
    EXPECT_FALSE(state->verify_session_token(late.bytes())) << row.name;
    // A token issued without a generation after the reload verifies.
    const crypto::Secret32 fresh = state->issue_session_token();
    EXPECT_TRUE(state->verify_session_token(fresh.bytes())) << row.name;
    EXPECT_TRUE(capture.contains("1 session_token 作废")) << row.name;
  }
}

// The state's own replacement of a used one-shot code is no change behind its back: the
// token of the login that used the code, and every other, stays.
TEST(ReloadHostJsonTest, TheReplacementOfAUsedCodeKeepsTheTokens) {
  IdentityFile file;
  auto state = file.host();
  const crypto::Secret32 earlier = state->issue_session_token();
  const std::uint64_t checked_in = state->token_generation();
  // The login's own use of the code, then the state's rotation: reloading the rotated file ends
  // neither the earlier token nor one issued with the pre-rotation generation.
  ASSERT_EQ(state->claim_credential(digest_of_code("TEMPCODE6789")), CredentialKind::Temporary);
  EXPECT_TRUE(rotate_temp_password(*state));
  const crypto::Secret32 granted = state->issue_session_token(checked_in);
  reload_host_json(file.path, *state);
  EXPECT_TRUE(state->verify_session_token(earlier.bytes()));
  EXPECT_TRUE(state->verify_session_token(granted.bytes()));
}

TEST(ReloadHostJsonTest, TemporaryDigestFollowsTheFile) {
  IdentityFile file;
  auto state = HostState::create(42, 5000, make_shared_flag(true));
  reload_host_json(file.path, *state);
  EXPECT_TRUE(state->is_temp_key(digest_of_code("TEMPCODE6789")));
  file.identity.temp_access_code.reset();
  file.identity.temp_token.reset();
  file.save();
  reload_host_json(file.path, *state);
  EXPECT_FALSE(state->temp_digest());
}

TEST(ReloadHostJsonTest, AFileAnotherUserCouldHaveWrittenIsRefusedAndTheCredentialsStay) {
  struct Row {
    const char* name;
    std::function<bool(IdentityFile&)> spoil;  // false: not possible here
  };
  const std::vector<Row> rows = {
      {"file mode 0666", [](IdentityFile& f) { return ::chmod(f.path.c_str(), 0666) == 0; }},
      {"folder mode 0777",
       [](IdentityFile& f) { return ::chmod(f.dir.path().c_str(), 0777) == 0; }},
      {"owned by nobody",
       [](IdentityFile& f) {
         // Only root can chown to uid 65534; for anyone else the row returns false and is skipped.
         return ::geteuid() == 0 && ::chown(f.path.c_str(), 65534, static_cast<gid_t>(-1)) == 0;
       }},
  };
  for (const Row& row : rows) {
    Capture capture("ov_host");
    IdentityFile file;
    auto state = HostState::create(42, 5000, make_shared_flag(true));
    state->apply_identity(file.identity);
    // Another user's code and temporary code, under a higher epoch.
    file.identity = file.identity.with_access_code("THEIRS234567")
                        .with_temp_code("THEIRTEMP234", std::nullopt, false)
                        .identity;
    file.save();
    // Rows the environment cannot set up are skipped.
    if (!row.spoil(file)) continue;

    // The file is refused as untrusted, so the epoch, long-term digest and temporary digest from
    // before stay, and the other user's temporary code does not open.
    reload_host_json(file.path, *state);
    EXPECT_TRUE(capture.contains("host.json 轮询加载失败（" + file.path.string() + "）：" +
                                 file.path.string() + " 不可信（"))
        << row.name;
    EXPECT_EQ(state->cred_epoch(), 1u) << row.name;
    EXPECT_EQ(state->long_term_digest(), digest_of_code("LONGCODE2345")) << row.name;
    EXPECT_TRUE(state->is_temp_key(digest_of_code("TEMPCODE6789"))) << row.name;
    EXPECT_FALSE(state->is_temp_key(digest_of_code("THEIRTEMP234"))) << row.name;
  }
}

TEST(ReloadHostJsonTest, MissingFileIsIgnoredSilently) {
  Capture capture("ov_host");
  TempDir dir;
  auto state = HostState::create(42, 5000, make_shared_flag(true));
  state->set_temp_digest(filled(2));
  // A missing file logs nothing and keeps the temporary digest, unlike rotate_temp_password, which
  // clears it when the file is missing.
  reload_host_json(dir.path() / "host.json", *state);
  EXPECT_TRUE(capture.texts().empty());
  EXPECT_TRUE(state->temp_digest());
}

TEST(ReloadHostJsonTest, UnusableFilesWarnAndChangeNothing) {
  struct Row {
    const char* name;
    std::string token;
    const char* warning;
  };
  // Two malformed device tokens, each expected to produce its own warning while the epoch and both
  // digests stay as set.
  for (const Row& row :
       {Row{"non-hex token", std::string(64, 'g'), "host.json token 解析失败，跳过本次热载"},
        Row{"short token", std::string(10, 'a'), "host.json 轮询加载失败（"}}) {
    Capture capture("ov_host");
    IdentityFile file;
    auto state = HostState::create(42, 5000, make_shared_flag(true));
    state->set_long_term_key(filled(1), 9);
    state->set_temp_digest(filled(2));
    file.identity.device_token = row.token;
    file.save();

    reload_host_json(file.path, *state);
    EXPECT_TRUE(capture.contains(row.warning)) << row.name;
    EXPECT_EQ(state->cred_epoch(), 9u) << row.name;
    EXPECT_EQ(state->long_term_digest(), filled(1)) << row.name;
    EXPECT_EQ(state->temp_digest(), filled(2)) << row.name;
  }
}

// ---- a revoked session's peer, end to end over loopback --------------------------------

using asio::ip::tcp;

/// The owner side of a session as a handshake runs it: register, wait for the revoke
/// signal, let the writer drain, remove.
asio::awaitable<void> revoked_session_is_delivered(std::shared_ptr<HostState> state) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(ex);
  tcp::socket host(ex);
  co_await peer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  co_await acceptor.async_accept(host, asio::use_awaitable);

  auto outbound = rt::unbounded_channel<protocol::Frame>();
  // The frame writer takes the host socket's write half and sends whatever arrives on
  // outbound.receiver.
  auto spawned = link::spawn_frame_writer(ex, link::make_tcp_halves(std::move(host), ex).write,
                                          std::move(outbound.receiver));
  auto revoke = rt::oneshot<void>();
  session::SessionKey key{crypto::Secret32(filled(8)), 0x80000001};
  // Registered with the real writer's mailbox and the outbound sender, as a handshake would
  // register it.
  auto registration = state->register_session(0x80000001, key, outbound.sender, spawned.mailbox,
                                              std::move(revoke.sender));
  // Frames the session had already queued before the change.
  for (int i = 0; i < 50; ++i) {
    session::SessionMessage text(session::SessionMessage::Text{"queued " + std::to_string(i)});
    // The fifty texts are queued before the reload, so SessionRevoked can only come after them.
    EXPECT_TRUE(outbound.sender.send(session::seal_message(key, text)));
  }

  // The higher epoch revokes the session, queuing SessionRevoked behind the texts and releasing
  // the revoke signal.
  EXPECT_TRUE(reload_credentials(*state, filled(2), 2));
  // recv yields true only if the state fired the signal rather than dropping it.
  const bool fired = co_await revoke.receiver.recv();
  EXPECT_TRUE(fired);
  // Waits up to one second for the writer to flush what was queued, then closes, so the peer's
  // read loop ends.
  co_await spawned.writer.close_and_drain(std::chrono::seconds(1));
  // The owner removes its registration only after the drain, and the presence check in the test
  // body runs after that.
  state->remove_session(registration);

  int texts = 0;
  bool revoked = false;
  for (;;) {
    // A failed read marks the end of the stream and ends the loop.
    auto frame = co_await transport::read_frame(&peer);
    if (!frame) break;  // the end of the stream, after everything
    auto opened = session::open_message(key, frame->payload);
    EXPECT_TRUE(opened && *opened);
    if (!opened || !*opened) break;
    if (std::holds_alternative<session::SessionMessage::Text>((*opened)->value)) {
      EXPECT_FALSE(revoked) << "SessionRevoked comes after what was queued";
      ++texts;
    } else if (std::holds_alternative<session::SessionMessage::SessionRevoked>((*opened)->value)) {
      revoked = true;
    }
  }
  EXPECT_EQ(texts, 50);
  EXPECT_TRUE(revoked);
}

TEST(ReloadCredentialsTest, RevokedPeerReadsSessionRevokedBeforeTheConnectionCloses) {
  rt::Runtime runtime(rt::RuntimeOptions{2, 1});
  auto state = HostState::create(1, 5000, make_shared_flag(true));
  // block_on runs the coroutine to completion before the presence check below.
  runtime.block_on(revoked_session_is_delivered(state));
  EXPECT_FALSE(state->presence(0x80000001).any());
}

}  // namespace
}  // namespace ov::host
