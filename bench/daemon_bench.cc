// The daemon end to end: the real executable against the test Dovecot.
//
//   daemon_bench [changes] [idle seconds]   (defaults 200 and 60)
//   daemon_bench burst [runs]               (the local burst alone, default 3 runs)
//
// - remote latency: another client's APPEND -> the message's file in the
//   Maildir. The test Dovecot sends each NOTIFY notification some 500 ms after
//   the change, so the figure is also given split at the moment a NOTIFY
//   observer of the bench's own receives the notification;
// - local latency: a rename in the Maildir that adds S -> \Seen on the server;
// - start-up: start -> the first "Sync completed" of every one of 20
//   mailboxes already in agreement;
// - idle CPU time over the given seconds;
// - peak RSS during a first synchronisation of 5,000 messages;
// - SIGTERM -> exit during a large first synchronisation;
// - local burst: 1,000 messages delivered as a mail delivery agent does
//   (written in tmp, renamed into new) -> every one of them on the server.
//
// Times are taken with a resolution of about a millisecond (the Maildir and
// the server are polled).
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "lib/conc/timer.h"
#include "src/imap/imap.h"
#include "src/notify/notify.h"
#include "tests/daemon/e2e.h"
#include "tests/support/process.h"

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "daemon_bench: {}\n", what);
  std::exit(1);
}

void Report(const std::string& what, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(ms.size()) + 0.999999);
    return ms[std::min(ms.size(), std::max<std::size_t>(i, 1)) - 1];
  };
  fmt::print("{}, {} samples: p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms\n", what, ms.size(),
             at(0.50), at(0.99), ms.back());
  std::fflush(stdout);
}

// Polls `cond` about every half millisecond; false after `deadline`.
bool Poll(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 60s) {
  const auto end = Clock::now() + deadline;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(500us);
  }
  return true;
}

// The path of the file of `uid` in <root>/INBOX, or "".
std::string FileOf(const std::string& root, UID uid) {
  const std::string tag = ",U=" + std::to_string(uid) + ":";
  for (const char* sub : {"/INBOX/new/", "/INBOX/cur/"}) {
    std::error_code ec;
    for (fs::directory_iterator it(root + sub, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().find(tag) != std::string::npos) return it->path();
    }
  }
  return "";
}

// The CPU time (user and system) a process has used.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(f);  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The peak resident set of a process, in MiB.
double PeakRssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The daemon on a fresh account whose INBOX holds one message (UID 1), once
// the tasks of its start have ended.
struct Running {
  explicit Running(const std::string& name) : a(setup.NewAccount(name)), other(a.user) {
    other.Append("INBOX", Msg(0));
    setup.Write({a});
    daemon.emplace(setup);
    if (!daemon->WaitUntil([&] { return !FileOf(a.localPath, 1).empty(); })) {
      Die(daemon->Output());
    }
    std::this_thread::sleep_for(1s);
  }

  DaemonSetup setup;
  AccountConfig a;
  OtherClient other;
  std::optional<VellmoorProcess> daemon;
};

void Latencies(int changes, int idleSeconds) {
  Running r("latency");
  const AccountConfig& a = r.a;
  OtherClient& other = r.other;
  VellmoorProcess& p = *r.daemon;
  bench::Observer observer(a.user);

  std::vector<double> raw, notified, after;
  std::vector<UID> uids;
  for (int i = 1; i <= changes; ++i) {
    observer.Drain();
    const auto start = Clock::now();
    const UID uid = other.Append("INBOX", Msg(i));
    const auto note = observer.Next();
    if (!Poll([&] { return !FileOf(a.localPath, uid).empty(); })) Die("no file for an APPEND");
    const auto end = Clock::now();
    raw.push_back(Millis(end - start).count());
    if (note) {
      notified.push_back(Millis(*note - start).count());
      after.push_back(Millis(end - *note).count());
    }
    uids.push_back(uid);
  }
  Report("remote: APPEND by another client -> file in the Maildir", raw);
  Report("  APPEND -> the server's NOTIFY notification (observer's connection)", notified);
  Report("  notification -> file in the Maildir", after);

  auto selected = other.client().SelectMailbox(conc::Scope::Background(), "INBOX", std::nullopt);
  if (!selected) Die(selected.error().Message());
  std::vector<double> local;
  for (UID uid : uids) {
    const fs::path from = FileOf(a.localPath, uid);
    const std::string name = from.filename().string();
    const fs::path to =
        fs::path(a.localPath) / "INBOX/cur" / (name.substr(0, name.find(":2,")) + ":2,S");
    const auto start = Clock::now();
    fs::rename(from, to);
    const bool seen = Poll([&] {
      auto m = selected->Handle->FetchMessage(conc::Scope::Background(), uid);
      return m && std::find(m->Flags.begin(), m->Flags.end(), "\\Seen") != m->Flags.end();
    });
    if (!seen) Die("no \\Seen on the server after a rename");
    local.push_back(Millis(Clock::now() - start).count());
  }
  Report("local: rename adding S in the Maildir -> \\Seen on the server", local);

  std::this_thread::sleep_for(2s);
  const double before = CpuSeconds(p.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double used = CpuSeconds(p.pid()) - before;
  fmt::print("idle: {:.3f} s of CPU time over {} s ({:.4f}%)\n", used, idleSeconds,
             100.0 * used / idleSeconds);
  p.Signal(SIGTERM);
  if (p.Wait() != 0) Die(p.Output());
}

void StartUp() {
  constexpr int kMailboxes = 20;
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("startup");
  OtherClient other(a.user);
  std::vector<std::string> names;
  for (int m = 1; m <= kMailboxes; ++m) {
    names.push_back(fmt::format("box{:02}", m));
    other.Create(names.back());
    other.AppendMany(names.back(), m * 100, 10);
  }
  setup.Write({a});
  auto completed = [](const VellmoorProcess& p, const std::string& box) {
    return p.Count("Sync completed account=startup worker=") > 0 &&
           p.Count("mailbox=" + box + " mailbox=" + box) > 0;
  };
  {
    VellmoorProcess first(setup);
    for (const std::string& n : names) {
      if (!first.WaitUntil([&] { return LocalFiles(a.localPath, n).size() == 10; })) {
        Die(first.Output());
      }
    }
    std::this_thread::sleep_for(2s);
    first.Signal(SIGTERM);
    if (first.Wait() != 0) Die(first.Output());
  }
  const auto start = Clock::now();
  VellmoorProcess second(setup);
  Clock::time_point last = start;
  for (const std::string& n : names) {
    if (!second.WaitUntil([&] { return completed(second, n); })) Die(second.Output());
    auto t = second.FirstLineTime([&](const std::string& l) {
      return l.starts_with("INF Sync completed") && l.ends_with("mailbox=" + n);
    });
    if (t) last = std::max(last, *t);
  }
  fmt::print(
      "start-up: {} mailboxes in agreement, start -> every first \"Sync completed\": "
      "{:.1f} ms\n",
      kMailboxes, Millis(last - start).count());
  second.Signal(SIGTERM);
  if (second.Wait() != 0) Die(second.Output());
}

void LargeSync() {
  constexpr int kMessages = 5000;
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("large");
  OtherClient other(a.user);
  other.AppendMany("INBOX", 0, kMessages, 3000);
  setup.Write({a});
  {
    const auto start = Clock::now();
    VellmoorProcess p(setup);
    if (!p.WaitUntil([&] { return LocalFiles(a.localPath, "INBOX").size() == kMessages; }, 600s)) {
      Die(p.Output());
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(1s);
    fmt::print("first synchronisation of {} messages (~3 KB): {:.1f} s, peak RSS {:.1f} MiB\n",
               kMessages, secs, PeakRssMiB(p.pid()));
    p.Signal(SIGTERM);
    if (p.Wait() != 0) Die(p.Output());
  }
  // The same first synchronisation again, stopped a fifth of the way in.
  std::error_code ec;
  fs::remove_all(a.localPath, ec);
  fs::remove_all(setup.stateDir(), ec);
  fs::create_directories(a.localPath);
  fs::create_directories(setup.stateDir());
  VellmoorProcess p(setup);
  if (!p.WaitUntil([&] { return LocalFiles(a.localPath, "INBOX").size() >= kMessages / 5; },
                   600s)) {
    Die(p.Output());
  }
  const auto start = Clock::now();
  p.Signal(SIGTERM);
  const auto status = p.Wait(60s);
  const double ms = Millis(Clock::now() - start).count();
  if (status != 0) Die("exit status " + std::to_string(status.value_or(-1)));
  fmt::print("SIGTERM -> exit during a first synchronisation: {:.1f} ms\n", ms);
}

void LocalBurst() {
  constexpr int kFiles = 1000;
  Running r("burst");
  VellmoorProcess& p = *r.daemon;
  const std::string dir = r.a.localPath + "/INBOX/";
  const auto start = Clock::now();
  for (int i = 1; i <= kFiles; ++i) {
    const std::string name = fmt::format("1700000000.burst{:04}.host", i);
    WriteFile(dir + "tmp/" + name, Msg(i, 2000));
    fs::rename(dir + "tmp/" + name, dir + "new/" + name);
  }
  const auto delivered = Clock::now();
  if (!Poll([&] { return r.other.Messages("INBOX").size() == kFiles + 1; }, 300s)) {
    Die("not every delivered file reached the server\n" + p.Output());
  }
  fmt::print(
      "local burst: {} files delivered through tmp ({:.1f} ms) -> all on the server: {:.1f} ms\n",
      kFiles, Millis(delivered - start).count(), Millis(Clock::now() - start).count());
  std::fflush(stdout);
  p.Signal(SIGTERM);
  if (p.Wait() != 0) Die(p.Output());
}

}  // namespace
}  // namespace vellmoor::daemon::testing

int main(int argc, char** argv) {
  // The executable lies at the top of the build directory, one above bench/.
  vellmoor::testing::FindBuildDirFromBench();
  if (argc > 1 && std::string(argv[1]) == "burst") {
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    for (int i = 0; i < std::max(runs, 1); ++i) vellmoor::daemon::testing::LocalBurst();
    return 0;
  }
  int changes = argc > 1 ? std::atoi(argv[1]) : 200;
  if (changes <= 0) changes = 200;
  int idle = argc > 2 ? std::atoi(argv[2]) : 60;
  if (idle <= 0) idle = 60;
  std::printf("daemon_bench: %d changes each way, %d s idle\n", changes, idle);
  std::fflush(stdout);
  vellmoor::daemon::testing::Latencies(changes, idle);
  vellmoor::daemon::testing::StartUp();
  vellmoor::daemon::testing::LargeSync();
  vellmoor::daemon::testing::LocalBurst();
  return 0;
}
