#include "crypto/nonce_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace ov::crypto {
namespace {

// Enough draws to run through several refills of a pool.
constexpr int kManyNonces = 2000;

std::vector<aead::Nonce> draw(int n) {
  std::vector<aead::Nonce> out;
  for (int i = 0; i < n; ++i) out.push_back(fresh_nonce());
  return out;
}

TEST(NoncePool, NoncesNeverRepeatAcrossRefillsAndThreads) {
  std::vector<aead::Nonce> mine, other;
  std::thread worker([&] { other = draw(kManyNonces); });
  mine = draw(kManyNonces);
  worker.join();
  std::set<aead::Nonce> all(mine.begin(), mine.end());
  all.insert(other.begin(), other.end());
  EXPECT_EQ(all.size(), 2u * kManyNonces);
}

// A child starts with a copy of its parent's memory, pool included: were it used, the child
// would seal with exactly the nonce the parent uses next.
TEST(NoncePool, ForkedChildDoesNotReuseTheParentsPool) {
  (void)fresh_nonce();  // the pool holds unused nonces now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const aead::Nonce nonce = fresh_nonce();
    const bool sent =
        ::write(fds[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  aead::Nonce childs{};
  const ssize_t got = ::read(fds[0], childs.data(), childs.size());
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(childs.size()));
  const std::vector<aead::Nonce> parents_next = draw(8);
  for (const aead::Nonce& nonce : parents_next) EXPECT_NE(nonce, childs);
}

}  // namespace
}  // namespace ov::crypto
