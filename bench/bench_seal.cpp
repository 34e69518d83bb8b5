// Sealing and opening Video messages, the bulk of a session's traffic, beside the raw
// ChaCha20-Poly1305 calls on buffers of the same size: the difference is what encoding,
// framing and allocation cost.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "crypto/random.h"
#include "session/sealing.h"

namespace {

using ov::Bytes;
using ov::session::SessionKey;
using ov::session::SessionMessage;

// Each benchmark makes its own random 32-byte secret, so a payload sealed in one benchmark is only
// opened with the key it was sealed under; the second field is 7 in every run.
SessionKey bench_key() { return SessionKey{ov::crypto::Secret32(ov::crypto::random_32()), 7}; }

SessionMessage video_of(std::size_t n) {
  // Only the payload length changes between arguments; the flag, the number 123456 and the 0x5A
  // fill stay fixed, so timing differences between sizes come from n alone.
  return SessionMessage::Video{true, 123456, Bytes(n, 0x5A)};
}

void BM_SealMessage(benchmark::State& state) {
  // The argument is one of the sizes registered at the bottom: 64, 1400 or 65536.
  const auto n = static_cast<std::size_t>(state.range(0));
  const SessionKey key = bench_key();
  const SessionMessage message = video_of(n);
  for (auto _ : state) {
    auto frame = ov::session::seal_message(key, message);
    // Passing the payload pointer to DoNotOptimize keeps the compiler from discarding the seal
    // call as unused work.
    benchmark::DoNotOptimize(frame.payload.data());
  }
  // Throughput counts only the n video bytes, not the framed and tagged output, so the figures
  // line up with the raw benchmarks. For example, 1000 iterations at 1400 give 1,400,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_OpenMessage(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const SessionKey key = bench_key();
  // Sealing happens once, outside the timed loop, so only open_message is measured, on the same
  // payload and key each time.
  const Bytes payload = ov::session::seal_message(key, video_of(n)).payload;
  for (auto _ : state) {
    auto message = ov::session::open_message(key, payload);
    // A failed open and an open that yields no message both end the run through SkipWithError.
    if (!message || !message->has_value()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_RawEncrypt(benchmark::State& state) {
  // sodium_init must succeed before randombytes_buf and the AEAD calls are used.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto n = static_cast<std::size_t>(state.range(0));
  std::array<unsigned char, 32> key;
  std::array<unsigned char, 12> nonce{};
  randombytes_buf(key.data(), key.size());
  const Bytes plain(n, 0x5A);
  // The IETF ChaCha20-Poly1305 construction appends a 16-byte tag, so 1400 plaintext bytes need
  // 1416.
  Bytes sealed(n + 16);
  for (auto _ : state) {
    unsigned long long len = 0;
    // Neither benchmark passes additional data, so the tag covers only the ciphertext.
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), n, nullptr, 0,
                                              nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_RawDecrypt(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto n = static_cast<std::size_t>(state.range(0));
  std::array<unsigned char, 32> key;
  std::array<unsigned char, 12> nonce{};
  randombytes_buf(key.data(), key.size());
  Bytes plain(n, 0x5A);
  Bytes sealed(n + 16);
  unsigned long long len = 0;
  // The buffer is encrypted once before the loop; each iteration then verifies the tag and writes
  // the n plaintext bytes back into plain.
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), n, nullptr, 0,
                                            nullptr, nonce.data(), key.data());
  for (auto _ : state) {
    unsigned long long out_len = 0;
    // The full n + 16 bytes go in; a nonzero return means tag verification failed.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &out_len, nullptr, sealed.data(),
                                                  sealed.size(), nullptr, 0, nonce.data(),
                                                  key.data()) != 0) {
      state.SkipWithError("decrypt failed");
    }
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

}  // namespace

// Each framed benchmark is registered beside its raw counterpart, with the same three sizes, so
// the report shows the two side by side.
BENCHMARK(BM_SealMessage)->Arg(64)->Arg(1400)->Arg(65536);
BENCHMARK(BM_RawEncrypt)->Arg(64)->Arg(1400)->Arg(65536);
BENCHMARK(BM_OpenMessage)->Arg(64)->Arg(1400)->Arg(65536);
BENCHMARK(BM_RawDecrypt)->Arg(64)->Arg(1400)->Arg(65536);
