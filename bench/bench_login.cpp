// Sign-in cost at the store's Argon2id parameters (19 MiB, 2 passes, 1 lane): one password
// check alone, and whole verify_login calls on a real database file from several threads at
// once (the lookup is a short locked statement; the Argon2id work runs outside the lock).
// Items per second are sign-ins per second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "gateway/store/password.h"
#include "gateway/store/store.h"

namespace {

void BM_VerifyPassword(benchmark::State& state) {
  const auto phc = ov::gateway::hash_password("correct horse");
  if (!phc) {
    state.SkipWithError("hash failed");
    return;
  }
  for (auto _ : state) {
    auto ok = ov::gateway::verify_password(*phc, "correct horse");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyPassword)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto phc = ov::gateway::hash_password("correct horse");
    benchmark::DoNotOptimize(phc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

/// One database with one user, shared by every thread of the sign-in benchmark.
struct LoginDb {
  LoginDb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder = pattern;
    auto opened = ov::gateway::Store::open((folder / "gateway.db").string());
    if (!opened || !opened->add_user("alice", "correct horse", "operator")) return;
    if (!opened->add_user("bob", "correct horse", "operator")) return;
    if (!opened->set_user_disabled(2, true)) return;
    store = std::make_unique<ov::gateway::Store>(std::move(*opened));
  }
  ~LoginDb() {
    store.reset();
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path folder;
  std::unique_ptr<ov::gateway::Store> store;
};

void BM_VerifyLogin(benchmark::State& state) {
  static LoginDb db;
  if (!db.store) {
    state.SkipWithError("no database");
    return;
  }
  // A known name with its password (0), an unknown name (1) or a disabled one (2): each
  // costs one Argon2id check, so that the time tells nothing about the name.
  static constexpr const char* kNames[] = {"alice", "mallory", "bob"};
  const char* name = kNames[state.range(0)];
  for (auto _ : state) {
    auto user = db.store->verify_login(name, "correct horse");
    benchmark::DoNotOptimize(user);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyLogin)
    ->ArgName("known_unknown_disabled")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
