#include "crypto/nonce_pool.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "crypto/secret.h"
#include "platform/random.h"

namespace ov::crypto {
namespace {

// 341 nonces: one getrandom call of about 4 KiB serves that many seals.
constexpr std::size_t kNoncesPerFill = 341;

// Raised in every child right after a fork. A thread's pool remembers the value it was
// filled under, so the forking thread's copy in the child (the parent's bytes) is never used.
std::atomic<std::uint64_t> fork_generation{0};

void count_fork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t current_fork_generation() {
  // Registered before the first pool is filled, once per process.
  [[maybe_unused]] static const int registered = ::pthread_atfork(nullptr, nullptr, count_fork);
  return fork_generation.load(std::memory_order_relaxed);
}

struct NoncePool {
  std::array<std::uint8_t, kNoncesPerFill * aead::kNonceLen> bytes{};
  std::size_t used = bytes.size();  // empty until the first draw
  std::uint64_t generation = 0;

  NoncePool() = default;
  NoncePool(const NoncePool&) = delete;
  NoncePool& operator=(const NoncePool&) = delete;
  ~NoncePool() { wipe(bytes); }
};

thread_local NoncePool pool;

}  // namespace

aead::Nonce fresh_nonce() {
  NoncePool& p = pool;
  const std::uint64_t generation = current_fork_generation();
  if (p.used == p.bytes.size() || p.generation != generation) {
    platform::random_bytes(p.bytes);
    p.used = 0;
    p.generation = generation;
  }
  const auto drawn = std::span(p.bytes).subspan(p.used, aead::kNonceLen);
  aead::Nonce nonce;
  std::copy(drawn.begin(), drawn.end(), nonce.begin());
  wipe(drawn);
  p.used += aead::kNonceLen;
  return nonce;
}

}  // namespace ov::crypto
