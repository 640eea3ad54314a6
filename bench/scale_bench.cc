// The daemon with a large INBOX: the real executable against the test Dovecot.
//
//   scale_bench                    a quick run: 2,000 messages, once
//   scale_bench messages [runs]    e.g. `scale_bench 50000` (runs: 3)
//
// Every run seeds two fresh Dovecot users with the same messages (~3 KB
// each, delivered as files into the server's store, see Dovecot::Deliver):
// the daemon's, and a second one for the floors. Then, on the second user,
// the floors of a plain client: one `UID FETCH 1:* BODY.PEEK[]` (to its
// tagged reply), and 1,000 single APPENDs with 16 in flight (to the last
// reply). Then the daemon's steps, one after another on its user's INBOX:
//   download  start -> every message's file in the Maildir;
//   restart   start, nothing changed -> the last "Sync completed" of the
//             start-up;
//   flags     another client's 500 STOREs adding \Flagged: the last STORE's
//             reply -> the last of the 500 renames in the Maildir;
//   uploads   1,000 new files in INBOX/new (written through tmp, as a
//             delivery agent does) -> the server holds all of them;
//   storm     100 renames by a mail client (new -> cur, adding S) among 500
//             STOREs by another client: start -> the last of the 600 in place
//             (file renamed, \Seen on the server).
// For each step also: the daemon's full local listings ("Local messages
// scanned") and full loads of the mailbox's rows ("Status messages loaded"),
// its tasks and SELECTs, counted in its DEBUG log from the step's start until
// it has been quiet for a while; its peak RSS during the step (VmHWM, reset at
// the step's start through /proc/<pid>/clear_refs; the restart's is that of
// the new process) and its RSS a few seconds after it went quiet. Then the
// medians over the runs, and the targets for 50,000 messages against them.
//
// Times are taken at about a millisecond: the Maildir and the server are
// polled (the whole Maildir, for the download, every few milliseconds).
//
// SCALE_BENCH_LOGS=<dir> keeps each daemon's log there (run<N>-<process>.log),
// every line after the milliseconds since the process started.
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support.h"
#include "lib/conc/scope.h"
#include "lib/imapclient/client.h"
#include "src/imap/imap.h"
#include "src/notify/notify.h"
#include "tests/daemon/e2e.h"
#include "tests/support/process.h"

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPad = 3000;  // the body of every message: ~3 KB in all
constexpr int kFlagChanges = 500;
constexpr int kNewFiles = 1000;
constexpr int kFloorInFlight = 16;
constexpr int kStormChanges = 500;
constexpr int kStormRenames = 100;
// Quiet: no log line for this long ends a step's counting.
constexpr auto kQuiet = 1500ms;
// Then this much more idle time before the RSS is read.
constexpr auto kSettle = 3s;
constexpr auto kStepDeadline = 1800s;

const double kNaN = std::nan("");

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "scale_bench: {}\n", what);
  std::exit(1);
}

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Polls `cond` about every half millisecond; false after `deadline`.
bool Poll(const std::function<bool()>& cond, std::chrono::milliseconds deadline = kStepDeadline) {
  const auto end = Clock::now() + deadline;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(500us);
  }
  return true;
}

// ---- A plain client ----

// A plain IMAP client of a Dovecot user (no NOTIFY, no QRESYNC): what any
// mail program does, for the floors, the seeding and the looks at the server.
class Plain {
 public:
  explicit Plain(const std::string& user) { client_ = bench::DialPlain(user); }

  // MESSAGES of INBOX, by LIST-STATUS.
  std::uint32_t Messages() {
    auto list = client_->List("", "INBOX", {.status_items = {"MESSAGES"}}).Wait();
    if (!list) Die("LIST: " + list.error().Message());
    for (const imapclient::ListData& l : *list) {
      if (l.status && l.status->messages) return *l.status->messages;
    }
    Die("LIST: no MESSAGES for INBOX");
  }

  // Appends Msg(first) ... Msg(first + n - 1) to INBOX, each by an APPEND of
  // its own, keeping up to `inFlight` of them waiting for their replies.
  void Append(int first, int n, int inFlight) {
    std::deque<imapclient::AppendCommand> pending;
    auto finish = [&] {
      if (auto r = pending.front().Wait(); !r) Die("APPEND: " + r.error().Message());
      pending.pop_front();
    };
    for (int i = first; i < first + n; ++i) {
      const std::string body = Msg(i, kPad);
      imapclient::AppendCommand a = client_->Append("INBOX", {}, body.size());
      if (Error err = a.Write(body)) Die("APPEND: " + err.Message());
      if (Error err = a.Close()) Die("APPEND: " + err.Message());
      pending.push_back(std::move(a));
      if (static_cast<int>(pending.size()) >= inFlight) finish();
    }
    while (!pending.empty()) finish();
  }

  // `UID FETCH 1:* BODY.PEEK[]` of INBOX; the bytes of the bodies.
  std::size_t FetchAll() {
    if (auto s = client_->Select("INBOX", {}).Wait(); !s) Die("SELECT: " + s.error().Message());
    imapclient::FetchCommand f = client_->UidFetch(imapclient::UidSet::Range(1, imapclient::kStar),
                                                   {.body_sections = {""}, .peek = true});
    std::size_t bytes = 0;
    while (true) {
      auto next = f.Next();
      if (!next) Die("FETCH: " + next.error().Message());
      if (!*next) break;
      for (const imapclient::FetchBody& b : (*next)->bodies) bytes += b.data.size();
    }
    if (Error err = f.Wait()) Die("FETCH: " + err.Message());
    return bytes;
  }

 private:
  std::unique_ptr<imapclient::Client> client_;
};

// Fills the INBOX of every user with Msg(0) ... Msg(n - 1), all users at once.
void Seed(const std::vector<std::string>& users, int n) {
  std::vector<std::thread> threads;
  for (const std::string& user : users) {
    threads.emplace_back([user, n] {
      if (Error err = Dovecot::Shared().Deliver(user, n, [](int i) { return Msg(i, kPad); })) {
        Die(fmt::format("seeding {}: {}", user, err.Message()));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& user : users) {
    if (const std::uint32_t m = Plain(user).Messages(); m != static_cast<std::uint32_t>(n)) {
      Die(fmt::format("seeding {}: {} messages, not {}", user, m, n));
    }
  }
}

// ---- The Maildir ----

// How many entries cur and new of <root>/INBOX hold.
std::size_t CountFiles(const std::string& root) {
  std::size_t n = 0;
  for (const char* sub : {"/INBOX/cur", "/INBOX/new"}) {
    std::error_code ec;
    for (fs::directory_iterator it(root + sub, ec), end; !ec && it != end; it.increment(ec)) ++n;
  }
  return n;
}

// The path of every file of <root>/INBOX by the UID in its name.
std::unordered_map<UID, fs::path> LocalPaths(const std::string& root) {
  std::unordered_map<UID, fs::path> out;
  for (const char* sub : {"/INBOX/cur", "/INBOX/new"}) {
    std::error_code ec;
    for (fs::directory_iterator it(root + sub, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::size_t u = name.find(",U=");
      if (u == std::string::npos) continue;
      out[static_cast<UID>(std::strtoul(name.c_str() + u + 3, nullptr, 10))] = it->path();
    }
  }
  return out;
}

// `file` with the flag letter `letter` added to its name, in directory `dir`.
fs::path WithFlag(const fs::path& file, char letter, const fs::path& dir) {
  const std::string name = file.filename().string();
  const std::size_t info = name.find(":2,");
  std::string letters = info == std::string::npos ? "" : name.substr(info + 3);
  if (letters.find(letter) == std::string::npos) letters += letter;
  std::sort(letters.begin(), letters.end());
  return dir / (name.substr(0, info) + ":2," + letters);
}

// The names the files of `uids` have once \Flagged reaches them.
std::vector<fs::path> Flagged(const std::unordered_map<UID, fs::path>& paths,
                              const std::vector<UID>& uids) {
  std::vector<fs::path> out;
  for (UID uid : uids) {
    const fs::path& p = paths.at(uid);
    out.push_back(WithFlag(p, 'F', p.parent_path()));
  }
  return out;
}

bool Exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// UIDs spread over 1 ... n: `count` of them, the i-th being i * n / count +
// `offset` + 1. With n / count at least 3, offsets 0, 1 and 2 give sets that
// share no UID, also with a `count` that divides another's.
std::vector<UID> Spread(int n, int count, int offset) {
  std::vector<UID> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(static_cast<UID>(static_cast<long>(i) * n / count + offset + 1));
  }
  return out;
}

// ---- The daemon ----

struct Memory {
  double peakMiB = kNaN, nowMiB = kNaN;
};

Memory ReadMemory(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) m.peakMiB = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("VmRSS:")) m.nowMiB = std::stod(line.substr(6)) / 1024.0;
  }
  return m;
}

// Starts the peak (VmHWM) anew at the current RSS.
void ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  if (!out.flush()) Die("writing /proc/" + std::to_string(pid) + "/clear_refs");
}

// Waits until the daemon has logged nothing for kQuiet.
void WaitQuiet(const VellmoorProcess& p) {
  const auto end = Clock::now() + kStepDeadline;
  std::size_t seen = p.LineCount();
  auto since = Clock::now();
  while (Clock::now() - since < kQuiet) {
    if (Clock::now() > end) Die("the daemon never went quiet");
    if (p.Exited()) Die("the daemon ended:\n" + p.Output());
    std::this_thread::sleep_for(50ms);
    if (const std::size_t n = p.LineCount(); n != seen) {
      seen = n;
      since = Clock::now();
    }
  }
}

// ---- Figures ----

// One row of a table: a step or a floor. NaN where a figure does not apply.
struct Row {
  double secs = kNaN;
  double made = kNaN;  // how long the bench took to make the step's changes
  double aux = kNaN;   // a second time, see kAuxNames
  double scans = kNaN, loads = kNaN, tasks = kNaN, localTasks = kNaN, localTaskLoads = kNaN;
  double selects = kNaN, remoteFull = kNaN;
  double peakMiB = kNaN, endMiB = kNaN;
};

struct Column {
  const char* header;
  double Row::*field;
  const char* format;
};
const Column kColumns[] = {
    {"time s", &Row::secs, "{:.3f}"},       {"made s", &Row::made, "{:.3f}"},
    {"aux s", &Row::aux, "{:.3f}"},         {"scans", &Row::scans, "{:.0f}"},
    {"loads", &Row::loads, "{:.0f}"},       {"tasks", &Row::tasks, "{:.0f}"},
    {"ltasks", &Row::localTasks, "{:.0f}"}, {"lloads", &Row::localTaskLoads, "{:.0f}"},
    {"selects", &Row::selects, "{:.0f}"},   {"rfull", &Row::remoteFull, "{:.0f}"},
    {"peak MiB", &Row::peakMiB, "{:.1f}"},  {"end MiB", &Row::endMiB, "{:.1f}"},
};

// What the daemon logged from line `first` on; when it logged the last "Sync
// completed" of those.
std::optional<Clock::time_point> CountLines(const VellmoorProcess& p, std::size_t first, Row& row) {
  row.scans = row.loads = row.tasks = row.localTasks = row.localTaskLoads = 0;
  row.selects = row.remoteFull = 0;
  // Which kind of task each worker runs, by its "Starting sync" line.
  std::map<std::string, bool> localTask;
  auto worker = [](const std::string& l) {
    const std::size_t w = l.find(" worker=");
    return w == std::string::npos ? std::string() : l.substr(w, l.find(' ', w + 1) - w);
  };
  const std::vector<std::string> lines = p.LinesFrom(first);
  std::optional<std::size_t> lastCompleted;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.find("Starting sync") != std::string::npos) {
      const bool local = l.find("scanLocal=true") != std::string::npos;
      localTask[worker(l)] = local;
      row.localTasks += local;
    } else if (l.find("Local messages scanned") != std::string::npos) {
      ++row.scans;
    } else if (l.find("Status messages loaded") != std::string::npos) {
      ++row.loads;
      row.localTaskLoads += localTask[worker(l)];
    } else if (l.find("Sync completed") != std::string::npos) {
      ++row.tasks;
      lastCompleted = i;
    } else if (l.find("DBG Selecting mailbox ") != std::string::npos &&
               l.find("DBG Selecting mailbox for ") == std::string::npos) {
      ++row.selects;  // every SELECT the daemon sends
    } else if (l.find("Performing full remote scan") != std::string::npos) {
      ++row.remoteFull;
    } else if (l.find("Finishing operations cut short") != std::string::npos) {
      fmt::print("  note: the daemon finished operations cut short: {}\n", l);
    }
  }
  if (!lastCompleted) return std::nullopt;
  return p.LineTimes().at(first + *lastCompleted);
}

const std::vector<std::string> kRowNames = {"seeding (both users)",    "floor: FETCH 1:* BODY[]",
                                            "floor: 1000 APPENDs, 16", "download",
                                            "restart, unchanged",      "500 server flags",
                                            "1000 new local files",    "storm: 500 + 100 renames",
                                            "idle after the steps"};
enum RowIndex {
  kSeed,
  kFloorFetch,
  kFloorAppend,
  kDownload,
  kRestart,
  kFlags,
  kUploads,
  kStorm,
  kIdle
};
// What the aux column is, per row.
const std::vector<std::string> kAuxNames = {
    "",
    "",
    "",
    "start -> last Sync completed",
    "start -> first Sync completed",
    "last STORE's reply -> the bench's own last NOTIFY notification",
    "",
    "last change -> last arrival",
    ""};

void PrintTable(const std::vector<Row>& rows) {
  std::string line = fmt::format("  {:<26}", "step");
  for (const Column& c : kColumns) line += fmt::format(" {:>8}", c.header);
  fmt::print("{}\n", line);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    line = fmt::format("  {:<26}", kRowNames[i]);
    for (const Column& c : kColumns) {
      const double v = rows[i].*c.field;
      line += fmt::format(" {:>8}", std::isnan(v) ? "-" : fmt::format(fmt::runtime(c.format), v));
    }
    fmt::print("{}\n", line);
  }
  std::fflush(stdout);
}

// ---- One run ----

class Run {
 public:
  Run(int n, int number) : n_(n), number_(number), rows_(kRowNames.size()) {}

  std::vector<Row> Go() {
    account_ = setup_.NewAccount("scale");
    floorUser_ = Dovecot::Shared().NewUser();
    {
      const auto start = Clock::now();
      Seed({account_.user, floorUser_}, n_);
      rows_[kSeed].secs = Secs(Clock::now() - start);
    }
    Floors();
    setup_.Write({account_});
    Download();
    Restart();
    Flags();
    Uploads();
    Storm();
    // Idle after the steps: 10 s more than each step's end.
    std::this_thread::sleep_for(10s);
    rows_[kIdle].endMiB = ReadMemory(daemon_->pid()).nowMiB;
    Stop();
    return rows_;
  }

 private:
  void Floors() {
    Plain plain(floorUser_);
    auto start = Clock::now();
    const std::size_t bytes = plain.FetchAll();
    rows_[kFloorFetch].secs = Secs(Clock::now() - start);
    if (bytes < static_cast<std::size_t>(n_) * kPad) Die("FETCH: too few bytes");
    start = Clock::now();
    plain.Append(n_, kNewFiles, kFloorInFlight);
    rows_[kFloorAppend].secs = Secs(Clock::now() - start);
  }

  // Starts the daemon; the time just before.
  Clock::time_point Start() {
    const auto start = Clock::now();
    daemon_ = std::make_unique<VellmoorProcess>(setup_, std::vector<std::string>{"-v"});
    ++processes_;
    started_ = start;
    return start;
  }

  void Stop() {
    daemon_->Signal(SIGTERM);
    const auto status = daemon_->Wait(120s);
    Keep();
    if (status != 0) Die("the daemon's exit status: " + std::to_string(status.value_or(-1)));
  }

  void Keep() const {
    const char* dir = ::getenv("SCALE_BENCH_LOGS");
    if (dir == nullptr || *dir == '\0') return;
    // Each line after the milliseconds since the process started.
    std::ofstream out(fmt::format("{}/run{}-{}.log", dir, number_, processes_));
    const std::vector<std::string> lines = daemon_->Lines();
    const std::vector<Clock::time_point> times = daemon_->LineTimes();
    for (std::size_t i = 0; i < lines.size() && i < times.size(); ++i) {
      out << fmt::format("{:10.3f} {}\n", Secs(times[i] - started_) * 1000, lines[i]);
    }
  }

  // From the step's start: counting the log, and the peak.
  std::size_t Begin() {
    ResetPeak(daemon_->pid());
    return daemon_->LineCount();
  }

  // After the step: waits for quiet, counts, reads the memory. When the
  // step's last "Sync completed" was logged.
  std::optional<Clock::time_point> End(Row& row, std::size_t firstLine) {
    WaitQuiet(*daemon_);
    const auto lastCompleted = CountLines(*daemon_, firstLine, row);
    row.peakMiB = ReadMemory(daemon_->pid()).peakMiB;
    std::this_thread::sleep_for(kSettle);
    row.endMiB = ReadMemory(daemon_->pid()).nowMiB;
    return lastCompleted;
  }

  void Download() {
    Row& row = rows_[kDownload];
    const auto start = Start();
    const std::string& root = account_.localPath;
    const std::size_t n = static_cast<std::size_t>(n_);
    const bool all = Poll([&] {
      if (daemon_->Exited()) Die("the daemon ended:\n" + daemon_->Output());
      return CountFiles(root) >= n;
    });
    if (!all) Die("the download never ended");
    row.secs = Secs(Clock::now() - start);
    if (auto t = End(row, 0)) row.aux = Secs(*t - start);
  }

  std::optional<Clock::time_point> FirstCompleted() const {
    return daemon_->FirstLineTime([](const std::string& l) {
      return l.starts_with("INF Sync completed") && l.find("mailbox=INBOX") != std::string::npos;
    });
  }

  void Restart() {
    Row& row = rows_[kRestart];
    Stop();
    const auto start = Start();
    if (!daemon_->WaitUntil([&] { return FirstCompleted().has_value(); }, kStepDeadline)) {
      Die("no Sync completed after the restart:\n" + daemon_->Output());
    }
    row.aux = Secs(*FirstCompleted() - start);
    const auto last = End(row, 0);
    row.secs = Secs(*last - start);
  }

  // Another client's connection with INBOX selected.
  std::shared_ptr<imap::SelectedClient> Selected(imap::Client& c) {
    auto s = c.SelectMailbox(conc::Scope::Background(), "INBOX", std::nullopt);
    if (!s) Die("SELECT: " + s.error().Message());
    return s->Handle;
  }

  // Waits until every path of `expected` exists; the time the last one was
  // seen. `more` is polled alongside and must hold as well.
  Clock::time_point Arrivals(
      std::vector<fs::path> expected, const std::function<bool()>& more = [] { return true; }) {
    bool moreDone = false;
    const bool all = Poll([&] {
      std::erase_if(expected, Exists);
      if (!moreDone) moreDone = more();
      return expected.empty() && moreDone;
    });
    if (!all) Die(fmt::format("{} changes never arrived", expected.size()));
    return Clock::now();
  }

  void Flags() {
    Row& row = rows_[kFlags];
    const std::vector<UID> uids = Spread(n_, kFlagChanges, 0);
    const auto paths = LocalPaths(account_.localPath);
    const std::vector<fs::path> expected = Flagged(paths, uids);
    OtherClient other(account_.user);
    auto sel = Selected(other.client());
    bench::Observer observer(account_.user);
    const std::size_t first = Begin();
    const auto start = Clock::now();
    Clock::time_point lastReply;
    for (UID uid : uids) {
      if (Error err = sel->UpdateFlags(conc::Scope::Background(), uid, {"\\Flagged"}, {})) {
        Die("STORE: " + err.Message());
      }
      lastReply = Clock::now();
    }
    row.made = Secs(lastReply - start);
    row.secs = Secs(Arrivals(std::move(expected)) - lastReply);
    End(row, first);
    if (auto t = observer.Last()) row.aux = Secs(*t - lastReply);
  }

  void Uploads() {
    Row& row = rows_[kUploads];
    Plain poller(account_.user);
    const std::uint32_t before = poller.Messages();
    const std::string dir = account_.localPath + "/INBOX";
    const std::size_t first = Begin();
    const auto start = Clock::now();
    for (int i = 0; i < kNewFiles; ++i) {
      const std::string name = fmt::format("{}.bench{}_{}.localhost", ::time(nullptr), number_, i);
      WriteFile(dir + "/tmp/" + name, Msg(n_ + kNewFiles + i, kPad));
      fs::rename(dir + "/tmp/" + name, dir + "/new/" + name);
    }
    row.made = Secs(Clock::now() - start);
    const std::uint32_t want = before + kNewFiles;
    if (!Poll([&] { return poller.Messages() >= want; })) Die("the uploads never ended");
    row.secs = Secs(Clock::now() - start);
    End(row, first);
    // A message uploaded twice would pass the wait above unseen.
    if (const std::uint32_t now = poller.Messages(); now != want) {
      fmt::print("  note: the server holds {} messages after the uploads, not {}\n", now, want);
    }
  }

  void Storm() {
    Row& row = rows_[kStorm];
    const std::vector<UID> stormUids = Spread(n_, kStormChanges, 1);
    const std::vector<UID> renameUids = Spread(n_, kStormRenames, 2);
    const auto paths = LocalPaths(account_.localPath);
    const std::vector<fs::path> expected = Flagged(paths, stormUids);
    const fs::path cur = fs::path(account_.localPath) / "INBOX/cur";
    OtherClient other(account_.user);
    auto sel = Selected(other.client());
    OtherClient looker(account_.user);
    auto look = Selected(looker.client());
    const std::size_t first = Begin();
    const auto start = Clock::now();
    const int every = kStormChanges / kStormRenames;
    for (int i = 0; i < kStormChanges; ++i) {
      if (Error err =
              sel->UpdateFlags(conc::Scope::Background(), stormUids[i], {"\\Flagged"}, {})) {
        Die("STORE: " + err.Message());
      }
      if (i % every == every - 1) {
        const fs::path& p = paths.at(renameUids[i / every]);
        fs::rename(p, WithFlag(p, 'S', cur));
      }
    }
    const auto lastChange = Clock::now();
    row.made = Secs(lastChange - start);
    std::vector<UID> unseen = renameUids;
    const auto done = Arrivals(std::move(expected), [&] {
      auto m = look->FetchChangesSince(conc::Scope::Background(), 0, unseen);
      if (!m) Die("FETCH: " + m.error().Message());
      std::erase_if(unseen, [&](UID uid) {
        auto it = m->find(uid);
        return it != m->end() &&
               std::ranges::find(it->second.Flags, "\\Seen") != it->second.Flags.end();
      });
      return unseen.empty();
    });
    row.secs = Secs(done - start);
    row.aux = Secs(done - lastChange);
    End(row, first);
  }

  const int n_;
  const int number_;
  std::vector<Row> rows_;
  DaemonSetup setup_;
  AccountConfig account_;
  std::string floorUser_;
  std::unique_ptr<VellmoorProcess> daemon_;
  int processes_ = 0;
  Clock::time_point started_;
};

double Median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return kNaN;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::vector<Row> Medians(const std::vector<std::vector<Row>>& runs) {
  std::vector<Row> out(kRowNames.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto col = [&](double Row::*field) {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(r[i].*field);
      out[i].*field = Median(v);
    };
    for (const Column& c : kColumns) col(c.field);
  }
  return out;
}

void PrintTargets(const std::vector<std::vector<Row>>& runs) {
  const std::vector<Row> m = Medians(runs);
  // A step against its floor: in each run, then the median.
  auto ratio = [&](int step, int floor) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r[step].secs / r[floor].secs);
    return Median(v);
  };
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  fmt::print("targets (medians):\n");
  fmt::print(
      "  500 server flags: full row loads {:.0f} (at most 1), in tasks of local events {:.0f} "
      "(0): {}\n",
      m[kFlags].loads, m[kFlags].localTaskLoads,
      verdict(m[kFlags].loads <= 1 && m[kFlags].localTaskLoads == 0));
  fmt::print("  500 server flags: last STORE's reply -> last rename {:.3f} s (at most 0.3 s): {}\n",
             m[kFlags].secs, verdict(m[kFlags].secs <= 0.3));
  double peak = 0;
  for (int i : {kDownload, kRestart, kFlags, kUploads, kStorm}) {
    peak = std::max(peak, m[i].peakMiB);
  }
  fmt::print("  peak RSS over the steps {:.1f} MiB (at most 45): {}\n", peak, verdict(peak <= 45));
  fmt::print("  RSS idle after the steps {:.1f} MiB (at most 30): {}\n", m[kIdle].endMiB,
             verdict(m[kIdle].endMiB <= 30));
  const double uploads = ratio(kUploads, kFloorAppend);
  fmt::print(
      "  1000 new local files {:.3f} s, {:.2f}x the plain client's {:.3f} s in the same run (at "
      "most 1.2x): {}\n",
      m[kUploads].secs, uploads, m[kFloorAppend].secs, verdict(uploads <= 1.2));
  fmt::print("  restart, unchanged {:.3f} s (at most 0.2 s): {}\n", m[kRestart].secs,
             verdict(m[kRestart].secs <= 0.2));
  fmt::print("  download {:.3f} s, {:.1f}x the plain client's FETCH {:.3f} s in the same run\n",
             m[kDownload].secs, ratio(kDownload, kFloorFetch), m[kFloorFetch].secs);
}

void Legend() {
  fmt::print(
      "columns: time s = the step's time (download: start -> every file; restart: start -> "
      "last Sync completed; 500 server flags: last STORE's reply -> last rename; 1000 new local "
      "files: first file -> the server holds all; storm: start -> last arrival); made s = the "
      "bench making the step's changes; aux s = ");
  for (std::size_t i = 0; i < kAuxNames.size(); ++i) {
    if (!kAuxNames[i].empty()) fmt::print("{}: {}; ", kRowNames[i], kAuxNames[i]);
  }
  fmt::print(
      "scans = full local listings; loads = full row loads; tasks = Sync completed; ltasks = "
      "tasks with a local scan; lloads = row loads in those; selects = SELECTs; rfull = full "
      "remote scans; peak = VmHWM during the step; end = VmRSS {} s after the step went quiet\n",
      std::chrono::duration_cast<std::chrono::seconds>(kSettle).count());
}

}  // namespace
}  // namespace vellmoor::daemon::testing

int main(int argc, char** argv) {
  using namespace vellmoor::daemon::testing;
  // The executable lies at the top of the build directory, one above bench/.
  vellmoor::testing::FindBuildDirFromBench();
  int messages = 2000, runs = 1;
  if (argc > 1) {
    messages = std::atoi(argv[1]);
    runs = argc > 2 ? std::atoi(argv[2]) : 3;
  }
  if (messages < 1500 || runs < 1) Die("usage: scale_bench [messages (at least 1500) [runs]]");
  fmt::print("scale_bench: {} messages of ~3 KB, {} run{}{}\n", messages, runs,
             runs == 1 ? "" : "s",
             argc > 1 ? "" : " (a quick run; `scale_bench 50000` for the full one)");
  Legend();
  std::fflush(stdout);
  std::vector<std::vector<Row>> all;
  for (int r = 1; r <= runs; ++r) {
    fmt::print("run {} of {}:\n", r, runs);
    std::fflush(stdout);
    all.push_back(Run(messages, r).Go());
    PrintTable(all.back());
  }
  if (runs > 1) {
    fmt::print("medians of {} runs:\n", runs);
    PrintTable(Medians(all));
  }
  PrintTargets(all);
  return 0;
}
