// The Maildir watcher's figures, on the file system of the temporary
// directory:
//   - local latency: from a rename in a mailbox's cur to the LocalEvent on the
//     queue, over 1,000 renames (p50, p99);
//   - start-up: the first set-up over 200 mailboxes nested three deep (8 with
//     4 each with 5): time to ready and descriptors held.
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "lib/conc/timer.h"
#include "src/ready/ready.h"
#include "src/watcher/watcher.h"

namespace vellmoor::watcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "watcher_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void MakeMailbox(const std::string& dir) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir + "/" + sub);
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the listing's own
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A watcher running on its own thread; stopped and joined when it goes.
struct Running {
  Running(const std::string& root, const conc::Chan<LocalEvent>& events)
      : watcher(New(root, events, log::Logger())) {
    group.Add();
    thread = std::jthread([this] { (void)watcher.Run(scope, group); });
  }
  ~Running() {
    scope.Cancel();
    thread.join();
  }
  void WaitReady() { (void)group.WaitReady().Recv(); }

  Watcher watcher;
  conc::Scope scope = conc::Scope::Background().Child();
  ready::ReadyGroup group;
  std::jthread thread;
};

void LocalLatency() {
  constexpr int kChanges = 1000;
  const std::string root = MakeTempDir();
  MakeMailbox(root + "/INBOX");
  std::ofstream(root + "/INBOX/cur/0") << "x";
  conc::Chan<LocalEvent> events(100);
  std::vector<double> ms;
  {
    Running w(root, events);
    w.WaitReady();
    while (events.TryRecv()) {
    }
    for (int i = 1; i <= kChanges; ++i) {
      const std::string from = root + "/INBOX/cur/" + std::to_string(i - 1);
      const std::string to = root + "/INBOX/cur/" + std::to_string(i);
      const Clock::time_point start = Clock::now();
      fs::rename(from, to);
      if (!events.Recv()) std::abort();
      ms.push_back(Millis(Clock::now() - start));
      // A rename is two entry changes; the reader may have seen them apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      while (events.TryRecv()) {
      }
    }
  }
  fs::remove_all(root);
  std::sort(ms.begin(), ms.end());
  std::printf(
      "watcher local latency, rename in cur to LocalEvent, %d changes: "
      "p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
      kChanges, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
}

void StartUp() {
  constexpr int kRuns = 5;
  const std::string root = MakeTempDir();
  int mailboxes = 0;
  for (int a = 0; a < 8; ++a) {
    const std::string top = root + "/Top" + std::to_string(a);
    MakeMailbox(top);
    ++mailboxes;
    for (int b = 0; b < 4; ++b) {
      const std::string mid = top + "/Mid" + std::to_string(b);
      MakeMailbox(mid);
      ++mailboxes;
      for (int c = 0; c < 5; ++c) {
        MakeMailbox(mid + "/Leaf" + std::to_string(c));
        ++mailboxes;
      }
    }
  }
  std::vector<double> ms;
  int descriptors = 0;
  for (int run = 0; run < kRuns; ++run) {
    conc::Chan<LocalEvent> events(100);
    // The dispatcher's part: take every event as it comes.
    std::jthread drain([events] {
      while (events.Recv()) {
      }
    });
    const int before = OpenDescriptors();
    const Clock::time_point start = Clock::now();
    {
      Running w(root, events);
      w.WaitReady();
      ms.push_back(Millis(Clock::now() - start));
      descriptors = OpenDescriptors() - before;
    }
    events.Close();
  }
  fs::remove_all(root);
  std::sort(ms.begin(), ms.end());
  std::printf(
      "watcher start-up, %d mailboxes nested three deep: ready after %.1f ms "
      "(median of %d), %d descriptors\n",
      mailboxes, ms[ms.size() / 2], kRuns, descriptors);
}

}  // namespace
}  // namespace vellmoor::watcher

int main() {
  vellmoor::watcher::LocalLatency();
  vellmoor::watcher::StartUp();
  return 0;
}
