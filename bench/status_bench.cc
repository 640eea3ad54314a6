// The status repository on a real database file: writing rows one by one (each
// its own transaction, synchronous FULL), loading a whole mailbox, and the
// per-file look-up by name.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "src/status/status.h"

namespace vellmoor::status {
namespace {

constexpr int kRows = 10000;

std::string FileName(int uid) {
  return "1700000000.M" + std::to_string(uid) + "P4242.host,U=" + std::to_string(uid) + ":2,S";
}

// A repository in a fresh temporary directory, removed afterwards.
struct TempRepo {
  TempRepo() {
    char tmpl[] = "/tmp/status_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    repo = std::make_unique<Repository>(New("bench", dir));
    if (repo->Init()) std::abort();
  }
  ~TempRepo() {
    repo->Close().Ignore();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<Repository> repo;
};

// Adds of 10,000 rows, one write each.
void BM_Add10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<TempRepo>();
    state.ResumeTiming();
    for (int i = 1; i <= kRows; ++i) {
      if (t->repo->Add("INBOX", static_cast<UID>(i), FileName(i), {"\\Seen"})) std::abort();
    }
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Add10k)->Unit(benchmark::kMillisecond)->Iterations(1);

// One repository holding 10,000 rows of INBOX, shared by the read benchmarks
// and removed when the program ends.
TempRepo& Filled() {
  static TempRepo t;
  static bool filled = [] {
    std::vector<MessageStatus> records;
    for (int i = 1; i <= kRows; ++i) {
      records.push_back({static_cast<UID>(i), FileName(i), {"\\Seen"}});
    }
    if (t.repo->ResetMailbox("INBOX", 1, records)) std::abort();
    return true;
  }();
  (void)filled;
  return t;
}

void BM_GetAllByMailbox10k(benchmark::State& state) {
  Repository& repo = *Filled().repo;
  auto scope = conc::Scope::Background();
  for (auto _ : state) {
    auto all = repo.GetAllByMailbox(scope, "INBOX");
    if (!all || all->by_uid.size() != kRows) std::abort();
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_GetAllByMailbox10k)->Unit(benchmark::kMillisecond);

void BM_GetByFilename(benchmark::State& state) {
  Repository& repo = *Filled().repo;
  auto scope = conc::Scope::Background();
  int i = 0;
  for (auto _ : state) {
    int uid = i++ % kRows + 1;
    auto got = repo.GetByFilename(scope, "INBOX", FileName(uid));
    if (!got || !*got) std::abort();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_GetByFilename)->Unit(benchmark::kMicrosecond);

void BM_GetByUID(benchmark::State& state) {
  Repository& repo = *Filled().repo;
  auto scope = conc::Scope::Background();
  int i = 0;
  for (auto _ : state) {
    auto got = repo.GetByUID(scope, "INBOX", static_cast<UID>(i++ % kRows + 1));
    if (!got || !*got) std::abort();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_GetByUID)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vellmoor::status
