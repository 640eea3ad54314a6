// Synchroniser figures against the test Dovecot on 127.0.0.1: a mailbox of
// 5,000 messages of realistic sizes synchronised from empty, a second sync
// with no change, 500 flag changes made on the server, and 1,000 new local
// files. Beside them, the floor on this machine: the same messages fetched
// with the same number of commands in flight and each written to a file with
// fsync, and nothing else.
//
// Each line: wall time, messages per second, the CPU time of this process (not
// Dovecot's) and its peak resident set size during that step (the peak is
// reset before each step).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/conc/scope.h"
#include "lib/log/log.h"
#include "src/imap/imap.h"
#include "src/maildir/maildir.h"
#include "src/status/status.h"
#include "src/sync/sync.h"
#include "tests/support/dovecot.h"

namespace vellmoor::sync {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMessages = 5000;
constexpr int kFlagChanges = 500;
constexpr int kLocalFiles = 1000;
constexpr int kInFlight = 16;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

// The peak resident set size since the last reset, in MiB.
double PeakRssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A message of about `size` bytes with headers, CRLF line endings.
std::string MakeMessage(int i, std::size_t size, std::mt19937& rng) {
  std::string out = fmt::format(
      "From: Sender {} <sender{}@example.org>\r\nTo: user@example.org\r\nSubject: Message number "
      "{}\r\nMessage-ID: <{}@bench.example.org>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\n",
      i % 97, i % 97, i, i);
  static const char kWords[][10] = {"lorem", "ipsum", "dolor",  "sit",    "amet",
                                    "mail",  "sync",  "server", "folder", "message"};
  std::size_t col = 0;
  while (out.size() < size) {
    const char* w = kWords[rng() % 10];
    out += w;
    col += std::strlen(w) + 1;
    if (col > 70) {
      out += "\r\n";
      col = 0;
    } else {
      out += ' ';
    }
  }
  out += "\r\n";
  return out;
}

// Sizes like real mail: mostly 2-20 KB, a few of 1 MB.
std::size_t MessageSize(int i, std::mt19937& rng) {
  if (i % 500 == 250) return 1 << 20;
  return 2048 + rng() % (18 * 1024);
}

std::shared_ptr<imap::Client> Connect(const std::string& user) {
  auto c = imap::Connect(conc::Scope::Background(), testing::Dovecot::Shared().PlainAddress(), user,
                         testing::Dovecot::Password(), false, std::nullopt, log::Logger());
  if (!c) Die("connect: " + c.error().Message());
  return *c;
}

// Runs fn(i) for i in [0, n) on kInFlight threads.
template <typename Fn>
void Parallel(int n, Fn fn) {
  std::atomic<int> next{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kInFlight; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  }
}

// User and system CPU time of this process so far, in seconds.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Figure {
  std::string step;
  int messages;
  double seconds;
  double cpu;
  double rss;
};

void Print(const Figure& f) {
  std::printf("%-40s %5d msgs %9.1f ms %8.0f msgs/s %8.1f ms CPU %6.1f MiB peak RSS\n",
              f.step.c_str(), f.messages, f.seconds * 1000, f.messages / f.seconds, f.cpu * 1000,
              f.rss);
  std::fflush(stdout);
}

template <typename Fn>
Figure Measure(std::string step, int messages, Fn fn) {
  ResetPeakRss();
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  fn();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Figure f{std::move(step), messages, seconds, CpuSeconds() - cpu, PeakRssMiB()};
  Print(f);
  return f;
}

void Run() {
  auto& dovecot = testing::Dovecot::Shared();
  const std::string user = dovecot.NewUser();
  const std::string base =
      (std::filesystem::temp_directory_path() / fmt::format("sync_bench.{}", ::getpid())).string();
  std::filesystem::create_directories(base);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{base};
  const conc::Scope scope = conc::Scope::Background();

  // The mailbox, appended over 16 connections' worth of commands on one.
  std::printf("Filling the mailbox with %d messages...\n", kMessages);
  std::fflush(stdout);
  {
    auto filler = Connect(user);
    std::atomic<std::size_t> bytes{0};
    Parallel(kMessages, [&](int i) {
      std::mt19937 rng(static_cast<unsigned>(i));
      std::string m = MakeMessage(i, MessageSize(i, rng), rng);
      bytes += m.size();
      auto r = filler->AppendMessage(
          scope, "INBOX", i % 3 ? flags::FlagList{"\\Seen"} : flags::FlagList{}, std::move(m));
      if (!r) Die("append: " + r.error().Message());
    });
    std::printf("  %.1f MiB in all\n", bytes.load() / 1048576.0);
  }

  // The floor: every message fetched (16 commands in flight, as the sync
  // runs them) and written to a file of its own with fsync.
  {
    auto c = Connect(user);
    auto sel = c->SelectMailbox(scope, "INBOX", std::nullopt);
    if (!sel) Die("select: " + sel.error().Message());
    auto list = sel->Handle->ListMessages(scope);
    if (!list) Die("list: " + list.error().Message());
    std::vector<UID> uids;
    for (const auto& [uid, m] : *list) uids.push_back(uid);
    const std::string dir = base + "/floor";
    std::filesystem::create_directories(dir);
    Measure("floor: pipelined fetch + write + fsync", kMessages, [&] {
      Parallel(static_cast<int>(uids.size()), [&](int i) {
        auto m = sel->Handle->FetchMessage(scope, uids[i]);
        if (!m || !m->Body) Die("fetch failed");
        const std::string p = fmt::format("{}/{}", dir, uids[i]);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 ||
            ::write(fd, m->Body->data(), m->Body->size()) !=
                static_cast<ssize_t>(m->Body->size()) ||
            ::fsync(fd) != 0) {
          Die("write failed");
        }
        ::close(fd);
      });
    });
  }

  status::Repository repo = status::New("bench", base + "/state");
  if (Error err = repo.Init()) Die(err.Message());
  const std::string root = base + "/mail";
  auto conn = Connect(user);
  auto sync = [&](bool local, bool remote) {
    maildir::Maildir folder(root, "INBOX", log::Logger());
    if (Error err = folder.EnsureExists()) Die(err.Message());
    Syncer s = New(conn, folder, &repo, "INBOX", log::Logger());
    if (Error err = s.Sync(scope, {}, local, remote, std::nullopt)) Die(err.Message());
  };

  Measure("initial sync from empty", kMessages, [&] { sync(true, true); });
  Measure("second sync, no change", kMessages, [&] { sync(true, true); });

  {
    auto other = Connect(user);
    auto sel = other->SelectMailbox(scope, "INBOX", std::nullopt);
    if (!sel) Die("select: " + sel.error().Message());
    auto list = sel->Handle->ListMessages(scope);
    if (!list) Die("list: " + list.error().Message());
    std::vector<UID> uids;
    for (const auto& [uid, m] : *list) uids.push_back(uid);
    Parallel(kFlagChanges, [&](int i) {
      const UID uid = uids[static_cast<std::size_t>(i) * uids.size() / kFlagChanges];
      if (Error err = sel->Handle->UpdateFlags(scope, uid, {"\\Flagged"}, {})) Die(err.Message());
    });
  }
  Measure("500 server flag changes (remote scan)", kFlagChanges, [&] { sync(false, true); });

  {
    std::mt19937 rng(7);
    for (int i = 0; i < kLocalFiles; ++i) {
      std::ofstream(fmt::format("{}/INBOX/cur/1700000000.local{}:2,S", root, i), std::ios::binary)
          << MakeMessage(100000 + i, 2048 + rng() % (18 * 1024), rng);
    }
  }
  Measure("1000 new local files (local scan)", kLocalFiles, [&] { sync(true, false); });

  conn->Close();
  if (Error err = repo.Close()) Die(err.Message());
}

}  // namespace
}  // namespace vellmoor::sync

int main() {
  vellmoor::sync::Run();
  return 0;
}
