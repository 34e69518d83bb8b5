/*
 * Tests users, password hashes, logins and tokens in Store: which roles are allowed, how user ids
 * are assigned, the stored PHC hash format, logins that report only match or no match, token
 * lifetime, the per-user token bound and removal of expired tokens, and the effects of disabling a
 * user or changing a password. verify_login, token_user and token_owner return a result holding an
 * optional. An empty optional means no match, while a failed result is kept for corrupt or
 * unreadable data. Tokens are passed as the 32 bytes of a crypto::Secret32, and the table keeps
 * only a 32-byte digest.
 */
#include "gateway/store/store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gateway/store/password.h"
#include "gateway/tests/store_fixture.h"

namespace ov::gateway {
namespace {

using testing::RawRows;
using testing::StoreTest;

// Roles must match exactly: case differs in "Admin", the empty string is refused, and "viewer "
// keeps its trailing space. The error echoes the role, and no row is written.
TEST_F(StoreTest, AddUserRefusesAnyOtherRoleAndWritesNothing) {
  for (const std::string role : {"Admin", "root", "", "viewer "}) {
    auto added = store_.add_user("alice", "secret1", role);
    ASSERT_FALSE(added) << role;
    EXPECT_EQ(added.error().chain(), "角色必须是 admin / operator / viewer，收到 " + role);
  }
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM users"), "0");
}

// The refused duplicate leaves no gap in the ids, so carol gets 3. The error wraps SQLite's UNIQUE
// text.
TEST_F(StoreTest, AddUserGivesAscendingIdsAndRefusesATakenName) {
  EXPECT_EQ(store_.add_user("alice", "secret1", "admin"), 1);
  EXPECT_EQ(store_.add_user("bob", "secret2", "operator"), 2);
  auto again = store_.add_user("alice", "other-secret", "viewer");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(),
            "建用户失败（用户名可能重复）: UNIQUE constraint failed: users.name");
  EXPECT_EQ(store_.add_user("carol", "secret3", "viewer"), 3);
  EXPECT_EQ(raw_.rows("SELECT user_id, name, role, disabled FROM users ORDER BY user_id"),
            (RawRows{{"1", "alice", "admin", "0"},
                     {"2", "bob", "operator", "0"},
                     {"3", "carol", "viewer", "0"}}));
}

TEST_F(StoreTest, StoredHashesArePhcStringsWithTheStoreParameters) {
  ASSERT_TRUE(store_.add_user("alice", "secret1", "admin"));
  const std::string phc = raw_.value("SELECT pwd_hash FROM users");
  // The prefix fixes argon2id version 19 with m=19456, t=2 and p=1. After it come 22 characters of
  // salt (16 bytes in unpadded base64), a '$', and 43 characters of hash (32 bytes).
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_TRUE(phc.starts_with(prefix)) << phc;
  const std::string rest = phc.substr(prefix.size());
  ASSERT_EQ(rest.size(), 22u + 1 + 43) << phc;
  EXPECT_EQ(rest[22], '$');
  // The search starts at 23, so it covers only the hash part after the '$'.
  EXPECT_EQ(rest.find_first_of("=$", 23), std::string::npos);  // unpadded base64
}

// A wrong password, an empty password, a name in different case, an unknown name and a disabled
// user all give a successful result holding nullopt, so callers cannot tell these cases apart.
TEST_F(StoreTest, VerifyLoginTellsNothingBeyondMatchOrNot) {
  auto alice = store_.add_user("alice", "secret1", "operator");
  auto bob = store_.add_user("bob", "secret2", "admin");
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(store_.set_user_disabled(*bob, true));
  struct Row {
    std::string name;
    std::string password;
    std::optional<UserAuth> result;
  };
  const Row rows[] = {
      {"alice", "secret1", UserAuth{*alice, "operator"}},
      {"alice", "secret2", std::nullopt},
      {"alice", "", std::nullopt},
      {"Alice", "secret1", std::nullopt},
      {"nobody", "secret1", std::nullopt},
      {"bob", "secret2", std::nullopt},  // disabled, right password
  };
  for (const Row& row : rows) {
    auto result = store_.verify_login(row.name, row.password);
    ASSERT_TRUE(result) << row.name << ": " << result.error().chain();
    EXPECT_EQ(*result, row.result) << row.name << " / " << row.password;
  }
}

// Each call draws a fresh salt, so the two strings differ. Verifying reads the parameters and salt
// back from whichever string is stored.
TEST_F(StoreTest, TwoHashesOfOnePasswordDifferAndBothVerify) {
  auto first = hash_password("same password");
  auto second = hash_password("same password");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  auto user = store_.add_user("alice", "unrelated", "viewer");
  ASSERT_TRUE(user);
  for (const std::string& phc : {*first, *second}) {
    ASSERT_EQ(raw_.exec("UPDATE users SET pwd_hash = '" + phc + "'"), "");
    EXPECT_EQ(store_.verify_login("alice", "same password"), UserAuth(*user, "viewer"));
  }
}

// A hash that cannot be decoded is an error, not a plain mismatch, and it affects only that user's
// login.
TEST_F(StoreTest, ACorruptHashFailsVerifyLoginForThatUserOnly) {
  ASSERT_TRUE(store_.add_user("alice", "secret1", "operator"));
  auto bob = store_.add_user("bob", "secret2", "operator");
  ASSERT_TRUE(bob);
  ASSERT_EQ(raw_.exec("UPDATE users SET pwd_hash = 'plaintext' WHERE name = 'alice'"), "");
  auto alice_login = store_.verify_login("alice", "secret1");
  ASSERT_FALSE(alice_login);
  EXPECT_EQ(alice_login.error().chain(), "口令哈希损坏: Decoding failed");
  EXPECT_EQ(store_.verify_login("bob", "secret2"), UserAuth(*bob, "operator"));
}

// A NULL hash or role gives a column type error. Listing users fails as a whole once it reads
// bob's row.
TEST_F(StoreTest, ANullHashOrRoleIsAColumnTypeError) {
  ASSERT_TRUE(store_.add_user("alice", "secret1", "operator"));
  ASSERT_TRUE(store_.add_user("bob", "secret2", "operator"));
  ASSERT_EQ(raw_.exec("UPDATE users SET pwd_hash = NULL WHERE name = 'alice'"), "");
  ASSERT_EQ(raw_.exec("UPDATE users SET role = NULL WHERE name = 'bob'"), "");
  for (const char* name : {"alice", "bob"}) {
    auto login = store_.verify_login(name, "secret1");
    ASSERT_FALSE(login) << name;
    EXPECT_NE(login.error().chain().find("holds NULL"), std::string::npos) << login.error().chain();
  }
  EXPECT_FALSE(store_.list_users());  // bob's NULL role ends the list
}

TEST_F(StoreTest, ATokenIsAcceptedUntilTheLastSecondOfItsWeek) {
  auto user = store_.add_user("alice", "secret1", "admin");
  ASSERT_TRUE(user);
  auto token = store_.issue_token(*user);
  ASSERT_TRUE(token);
  // Only the digest is kept.
  EXPECT_EQ(raw_.rows("SELECT length(token_hash), user_id, issued_at, expires_at FROM tokens"),
            (RawRows{{"32", "1", "1700000000", "1700604800"}}));
  struct Row {
    std::int64_t now;
    bool accepted;
  };
  // The token is accepted while now is below expires_at: +604799 passes and +604800 fails. Looking
  // up a token never deletes expired rows.
  for (const Row row :
       {Row{testing::kFixtureStart, true}, Row{testing::kFixtureStart + 604799, true},
        Row{testing::kFixtureStart + 604800, false}, Row{testing::kFixtureStart + 900000, false}}) {
    set_now(row.now);
    auto owner = store_.token_user(token->bytes());
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->has_value(), row.accepted) << row.now;
  }
  set_now(testing::kFixtureStart);
  EXPECT_EQ(store_.token_user(token->bytes()), UserAuth(*user, "admin"));
  EXPECT_EQ(store_.token_user(testing::bytes32_of(0)), std::nullopt);
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM tokens"), "1");  // expired rows stay
}

// issue_token(user, 3) keeps at most three tokens per user. The fourth removes alice's oldest,
// even though all four share one issued_at second.
TEST_F(StoreTest, IssuingATokenKeepsTheUsersNewestAndDeletesEveryExpiredOne) {
  auto alice = store_.add_user("alice", "secret1", "operator");
  auto bob = store_.add_user("bob", "secret2", "operator");
  ASSERT_TRUE(alice && bob);
  auto bobs = store_.issue_token(*bob, 3);
  ASSERT_TRUE(bobs);
  // Four of alice's within one second, kept three at a time: the first is revoked.
  std::vector<crypto::Secret32> tokens;
  for (int i = 0; i < 4; ++i) {
    auto token = store_.issue_token(*alice, 3);
    ASSERT_TRUE(token);
    tokens.push_back(std::move(*token));
  }
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM tokens WHERE user_id = 1"), "3");
  EXPECT_EQ(store_.token_user(tokens[0].bytes()), std::nullopt);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    EXPECT_EQ(store_.token_user(tokens[i].bytes()), UserAuth(*alice, "operator")) << i;
  }
  // Another user's are not touched by alice's.
  EXPECT_EQ(store_.token_user(bobs->bytes()), UserAuth(*bob, "operator"));
  // A week on, the next token of anyone takes every expired one with it.
  set_now(testing::kFixtureStart + kTokenLifetimeSeconds);
  auto later = store_.issue_token(*alice, 3);
  ASSERT_TRUE(later);
  EXPECT_EQ(raw_.rows("SELECT user_id, issued_at FROM tokens"),
            (RawRows{{"1", std::to_string(testing::kFixtureStart + kTokenLifetimeSeconds)}}));
}

TEST_F(StoreTest, ATokenWhoseTrimFailsLeavesTheTableAsItWas) {
  auto alice = store_.add_user("alice", "secret1", "operator");
  ASSERT_TRUE(alice);
  ASSERT_TRUE(store_.issue_token(*alice, 2));
  ASSERT_TRUE(store_.issue_token(*alice, 2));
  // An expired token of someone else's goes first; then the trim of alice's oldest fails.
  ASSERT_EQ(raw_.exec("INSERT INTO tokens VALUES (x'00', 9, 0, 1)"), "");
  ASSERT_EQ(raw_.exec("CREATE TRIGGER refuse_trim BEFORE DELETE ON tokens "
                      "WHEN OLD.expires_at > 1 BEGIN SELECT RAISE(ABORT, 'no trim'); END"),
            "");
  const RawRows before = raw_.rows("SELECT hex(token_hash), user_id FROM tokens ORDER BY 1");

  auto third = store_.issue_token(*alice, 2);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().chain(), "no trim");
  EXPECT_EQ(raw_.rows("SELECT hex(token_hash), user_id FROM tokens ORDER BY 1"), before)
      << "no token beyond the user's bound, and the expired one is back";
}

// Disabling a user deletes that user's tokens at once. Enabling the user again restores login by
// password but not the deleted tokens. Other users' tokens are untouched, and an unknown id is
// success with nothing to do.
TEST_F(StoreTest, DisablingDeletesTokensAndEnablingDoesNotBringThemBack) {
  auto user = store_.add_user("alice", "secret1", "operator");
  auto other = store_.add_user("bob", "secret2", "operator");
  ASSERT_TRUE(user && other);
  auto token = store_.issue_token(*user);
  auto other_token = store_.issue_token(*other);
  ASSERT_TRUE(token && other_token);
  ASSERT_TRUE(store_.set_user_disabled(*user, true));
  EXPECT_EQ(store_.token_user(token->bytes()), std::nullopt);
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM tokens WHERE user_id = 1"), "0");
  EXPECT_EQ(store_.verify_login("alice", "secret1"), std::nullopt);
  ASSERT_TRUE(store_.set_user_disabled(*user, false));
  EXPECT_EQ(store_.token_user(token->bytes()), std::nullopt);
  EXPECT_EQ(store_.verify_login("alice", "secret1"), UserAuth(*user, "operator"));
  EXPECT_EQ(store_.token_user(other_token->bytes()), UserAuth(*other, "operator"));
  EXPECT_TRUE(store_.set_user_disabled(42, true));  // unknown id: nothing to do
}

// set_password leaves existing tokens working, and only revoke_tokens ends them. Both calls
// succeed for an unknown id.
TEST_F(StoreTest, ANewPasswordKeepsTokensUntilTheyAreRevoked) {
  auto user = store_.add_user("alice", "secret1", "viewer");
  ASSERT_TRUE(user);
  auto token = store_.issue_token(*user);
  ASSERT_TRUE(token);
  ASSERT_TRUE(store_.set_password(*user, "secret9"));
  EXPECT_EQ(store_.token_user(token->bytes()), UserAuth(*user, "viewer"));
  EXPECT_EQ(store_.verify_login("alice", "secret1"), std::nullopt);
  EXPECT_EQ(store_.verify_login("alice", "secret9"), UserAuth(*user, "viewer"));
  ASSERT_TRUE(store_.revoke_tokens(*user));
  EXPECT_EQ(store_.token_user(token->bytes()), std::nullopt);
  EXPECT_TRUE(store_.set_password(42, "whatever"));
  EXPECT_TRUE(store_.revoke_tokens(42));
}

// user_name folds both an unknown id and a failing query into nullopt, as dropping users shows.
// token_owner pairs the UserAuth with the name, or gives nullopt for an unknown token.
TEST_F(StoreTest, UserNameIsAbsentForUnknownIdsAndOnErrors) {
  auto user = store_.add_user("张三", "secret1", "viewer");
  ASSERT_TRUE(user);
  EXPECT_EQ(store_.user_name(*user), "张三");
  EXPECT_EQ(store_.user_name(99), std::nullopt);
  auto token = store_.issue_token(*user);
  ASSERT_TRUE(token);
  EXPECT_EQ(store_.token_owner(token->bytes()), (TokenOwner{UserAuth(*user, "viewer"), "张三"}));
  EXPECT_EQ(store_.token_owner(testing::bytes32_of(0)), std::nullopt);
  ASSERT_EQ(raw_.exec("DROP TABLE users"), "");
  EXPECT_EQ(store_.user_name(*user), std::nullopt);
}

// Users are listed in id order, not by name, so bob comes first, and the disabled flag comes back
// as stored.
TEST_F(StoreTest, ListUsersInIdOrderWithTheDisabledFlag) {
  ASSERT_TRUE(store_.add_user("bob", "secret1", "viewer"));
  ASSERT_TRUE(store_.add_user("alice", "secret2", "admin"));
  ASSERT_TRUE(store_.set_user_disabled(1, true));
  EXPECT_EQ(store_.list_users(),
            (std::vector<UserRow>{{1, "bob", "viewer", true}, {2, "alice", "admin", false}}));
}

}  // namespace
}  // namespace ov::gateway
