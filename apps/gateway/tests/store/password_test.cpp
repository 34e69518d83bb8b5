#include "gateway/store/password.h"

#include <argon2.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "gateway/store/store.h"
#include "gateway/tests/store_fixture.h"

namespace ov::gateway {
namespace {

using testing::StoreTest;

TEST(PasswordTest, VerifiesWhatItHashedAndNothingElse) {
  for (const std::string& password :
       std::vector<std::string>{"secret1", "", "密码", std::string(1000, 'x')}) {
    auto phc = hash_password(password);
    ASSERT_TRUE(phc) << phc.error().chain();
    EXPECT_EQ(verify_password(*phc, password), true) << password;
    EXPECT_EQ(verify_password(*phc, password + "x"), false) << password;
  }
}

TEST(PasswordTest, TheStringNamesTheAlgorithmAndParameters) {
  // Written with other parameters and the Argon2i variant, as another implementation
  // might have: the string says how to check it.
  const std::string password = "secret1";
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::array<char, 128> encoded{};
  ASSERT_EQ(argon2i_hash_encoded(3, 4096, 2, password.data(), password.size(), salt.data(),
                                 salt.size(), 32, encoded.data(), encoded.size()),
            ARGON2_OK);
  const std::string phc(encoded.data());
  ASSERT_TRUE(phc.starts_with("$argon2i$v=19$m=4096,t=3,p=2$")) << phc;
  EXPECT_EQ(verify_password(phc, password), true);
  EXPECT_EQ(verify_password(phc, "secret2"), false);
}

TEST(PasswordTest, ACorruptStringIsAnErrorAndRefusedParametersAreAMismatch) {
  const std::string good(dummy_password_hash());
  const std::string rest = good.substr(good.find("$WkdgD"));
  struct Row {
    std::string phc;
    std::optional<std::string> error;  // nullopt: false without an error
  };
  const Row rows[] = {
      {"", "口令哈希损坏: Decoding failed"},
      {"plaintext", "口令哈希损坏: Decoding failed"},
      {"$argon2x$v=19$m=19456,t=2,p=1" + rest, "口令哈希损坏: Decoding failed"},
      {"$argon2id$v=19$m=19456,t=2" + rest, "口令哈希损坏: Decoding failed"},
      {good.substr(0, good.size() - 1) + "!", "口令哈希损坏: Decoding failed"},
      {"$argon2id$v=19$m=1,t=2,p=1" + rest, std::nullopt},      // too little memory
      {"$argon2id$v=19$m=19456,t=0,p=1" + rest, std::nullopt},  // no pass
  };
  for (const Row& row : rows) {
    auto result = verify_password(row.phc, "secret1");
    if (row.error) {
      ASSERT_FALSE(result) << row.phc;
      EXPECT_EQ(result.error().chain(), *row.error) << row.phc;
    } else {
      EXPECT_EQ(result, false) << row.phc;
    }
  }
}

TEST(PasswordTest, TheDummyHashHasTheStoreParameters) {
  EXPECT_TRUE(std::string(dummy_password_hash()).starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(verify_password(dummy_password_hash(), "secret1"), false);
}

/// The processor time this thread spent in `fn`: the work done, which other programs on a
/// busy machine do not stretch as they stretch the time on the clock.
template <class Fn>
std::chrono::nanoseconds thread_cpu_time_of(Fn fn) {
  const auto now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto start = now();
  fn();
  return now() - start;
}

/// The least work of a few runs.
template <class Fn>
std::chrono::nanoseconds least_work_of(int runs, Fn fn) {
  auto best = std::chrono::nanoseconds::max();
  for (int i = 0; i < runs; ++i) best = std::min(best, thread_cpu_time_of(fn));
  return best;
}

TEST_F(StoreTest, UnknownAndDisabledNamesCostAsMuchAsAWrongPassword) {
  ASSERT_TRUE(store_.add_user("alice", "secret1", "operator"));
  ASSERT_TRUE(store_.add_user("bob", "secret2", "operator"));
  ASSERT_TRUE(store_.set_user_disabled(2, true));
  const auto wrong_password = least_work_of(5, [&] { (void)store_.verify_login("alice", "nope"); });
  const auto unknown_name = least_work_of(5, [&] { (void)store_.verify_login("mallory", "nope"); });
  const auto disabled = least_work_of(5, [&] { (void)store_.verify_login("bob", "secret2"); });
  // Without the dummy verification both would be a bare lookup, three orders of magnitude
  // less work than Argon2id at 19 MiB; with it they are the same work. The times on the
  // clock are bench_login's figures.
  EXPECT_GT(unknown_name * 2, wrong_password)
      << unknown_name.count() << " vs " << wrong_password.count();
  EXPECT_GT(disabled * 2, wrong_password) << disabled.count() << " vs " << wrong_password.count();
}

}  // namespace
}  // namespace ov::gateway
