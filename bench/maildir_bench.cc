// Maildir folder operations on a folder of 10,000 messages (half in cur, half
// in new), on the file system of the temporary directory.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/maildir/maildir.h"

namespace vellmoor::maildir {
namespace {

constexpr int kMessages = 10000;

struct Folder {
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "maildir_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    Maildir md(root, "INBOX", log::Logger());
    if (md.EnsureExists()) std::abort();
    for (int i = 0; i < kMessages; ++i) {
      const bool seen = i % 2 == 0;
      auto name =
          md.Add(static_cast<UID>(i + 1), seen ? flags::FlagList{"\\Seen"} : flags::FlagList{},
                 "Subject: x\r\n\r\n");
      if (!name) std::abort();
      names.push_back(*name);
    }
    // The last name of new in name order: the slow path's worst case.
    last_in_new = names[0];
    for (int i = 1; i < kMessages; i += 2) last_in_new = std::max(last_in_new, names[i]);
  }
  ~Folder() { std::filesystem::remove_all(root); }

  std::string root;
  std::vector<std::string> names;
  std::string last_in_new;
};

Folder& TheFolder() {
  static Folder folder;
  return folder;
}

void BM_List(benchmark::State& state) {
  Folder& f = TheFolder();
  Maildir md(f.root, "INBOX", log::Logger());
  for (auto _ : state) {
    auto listing = md.List();
    if (!listing || listing->size() != kMessages) state.SkipWithError("bad listing");
    benchmark::DoNotOptimize(listing);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

void BM_ResolveAbsPathDirect(benchmark::State& state) {
  Folder& f = TheFolder();
  Maildir md(f.root, "INBOX", log::Logger());
  std::size_t i = 0;
  for (auto _ : state) {
    // Alternates between files in cur (first look-up) and new (second).
    auto p = md.ResolveAbsPath(f.names[i++ % f.names.size()]);
    if (!p) state.SkipWithError("not found");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ResolveAbsPathDirect)->Unit(benchmark::kMicrosecond);

void BM_ResolveAbsPathSlow(benchmark::State& state) {
  Folder& f = TheFolder();
  Maildir md(f.root, "INBOX", log::Logger());
  // A recorded name whose file has since gained a flag: both direct look-ups
  // miss, and the match is the last entry of new.
  const std::string stale = ExtractUniquePrefix(f.last_in_new) + ":2,T";
  for (auto _ : state) {
    auto p = md.ResolveAbsPath(stale);
    if (!p) state.SkipWithError("not found");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ResolveAbsPathSlow)->Unit(benchmark::kMillisecond);

void BM_ReadFile(benchmark::State& state) {
  Folder& f = TheFolder();
  Maildir md(f.root, "INBOX", log::Logger());
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  auto name = md.Add(1, {"\\Seen"}, body);
  if (!name) std::abort();
  const std::string p = f.root + "/INBOX/cur/" + *name;
  for (auto _ : state) {
    auto read = md.ReadFile(p);
    if (!read || read->size() != body.size()) state.SkipWithError("bad read");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  if (md.Delete(p)) std::abort();
}
BENCHMARK(BM_ReadFile)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// A flag change and back: two renames that must not replace a file.
void BM_UpdateFlags(benchmark::State& state) {
  Folder& f = TheFolder();
  Maildir md(f.root, "INBOX", log::Logger());
  std::string p = f.root + "/INBOX/cur/" + f.names[0];
  for (auto _ : state) {
    auto flagged = md.UpdateFlags(p, {.ToAdd = {"\\Flagged"}});
    if (!flagged) state.SkipWithError("rename failed");
    auto back = md.UpdateFlags(f.root + "/INBOX/cur/" + *flagged, {.ToRemove = {"\\Flagged"}});
    if (!back) state.SkipWithError("rename failed");
    p = f.root + "/INBOX/cur/" + *back;
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_UpdateFlags)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vellmoor::maildir
