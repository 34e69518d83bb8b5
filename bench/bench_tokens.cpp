// What a v2 login with a wrong access code costs the host: the candidate digests are taken
// from the state (long-term code and every live session token) and the proof is tried
// against each of them. The token table is capped, so this is the most a wrong code costs;
// the first row is a host that has granted no token yet.

#include <benchmark/benchmark.h>

#include "crypto/labels.h"
#include "crypto/proof.h"
#include "crypto/random.h"
#include "host/state/host_state.h"

namespace {

void BM_WrongCodeRejection(benchmark::State& state) {
  const auto tokens = static_cast<std::size_t>(state.range(0));
  auto host = ov::host::HostState::create(42, 5000, nullptr);
  host->set_long_term_key(ov::crypto::random_32(), 1);
  for (std::size_t i = 0; i < tokens; ++i) (void)host->issue_session_token();
  const ov::Bytes32 shared = ov::crypto::random_32();
  const ov::Bytes32 host_nonce = ov::crypto::random_32();
  const ov::Bytes32 client_nonce = ov::crypto::random_32();
  const ov::Bytes32 wrong_proof = ov::crypto::random_32();
  for (auto _ : state) {
    const std::vector<ov::Bytes32> candidates = host->candidate_keys();
    auto matched = ov::crypto::find_proof_key(candidates, shared, ov::crypto::kDirectV2Label,
                                              host_nonce, client_nonce, wrong_proof);
    if (matched) state.SkipWithError("a random proof matched");
    benchmark::DoNotOptimize(matched);
  }
  state.counters["candidates"] = static_cast<double>(host->candidate_keys().size());
}

}  // namespace

BENCHMARK(BM_WrongCodeRejection)
    ->Arg(0)
    ->Arg(static_cast<std::int64_t>(ov::host::kMaxSessionTokens))
    ->Arg(3000)  // as many grants as the uncapped table once held: the cap keeps 256
    ->Unit(benchmark::kMicrosecond);
