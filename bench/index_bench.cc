// Index mode figures against the test Dovecot: wall time and peak RSS of
// indexing a mailbox of hinted messages, of remapping it after a change of
// UIDVALIDITY, and of a plain fetch of the same messages (16 in flight over
// one connection, bodies dropped), at two mailbox sizes.
//
// Every measurement runs in a child process of its own (this program started
// again with --phase=...), so that its peak RSS is its own.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/conc/group.h"
#include "lib/proc/proc.h"
#include "src/imap/imap.h"
#include "src/index/index.h"
#include "src/status/status.h"
#include "tests/support/dovecot.h"

namespace vellmoor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The minimum size of each message. Message pads up to it and may overshoot by one filler line.
constexpr std::size_t kBodySize = 4096;

std::string Message(int i) {
  std::string out = fmt::format("From: a@example.org\r\nSubject: message {}\r\n\r\n", i);
  while (out.size() < kBodySize) out += fmt::format("line {} of message {}\r\n", out.size(), i);
  return out;
}

// The server receives the CRLF form, while the Maildir copy is written with LF endings.
std::string Lf(std::string s) {
  std::erase(s, '\r');
  return s;
}

// Current resident set in kB. It is taken at the start of a phase as a baseline, and atol skips
// the spaces after the colon.
long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// On Linux, ru_maxrss is in kilobytes and covers only this process. Each phase runs in its own
// child, so the peak belongs to that phase alone.
long PeakKb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The same order as the positional arguments that RunChild passes and main reads back.
struct Args {
  std::string phase, server, user, root, state;
};

// Runs one phase in this (child) process and prints "wall_ms start_kb peak_kb".
int Child(const Args& a) {
  const conc::Scope scope = conc::Scope::Background();
  const long start_kb = RssKb();
  const auto t0 = Clock::now();
  if (a.phase == "fetch") {
    auto c = imap::Connect(scope, a.server, a.user, testing::Dovecot::Password(), false,
                           std::nullopt, log::Logger());
    if (!c) return fmt::print(stderr, "{}\n", c.error()), 1;
    auto sel = (*c)->SelectMailbox(scope, "INBOX", std::nullopt);
    if (!sel) return 1;
    auto listed = sel->Handle->ListMessages(scope);
    if (!listed) return 1;
    // At most 16 fetches run at once over the one connection. The fetched messages are discarded.
    conc::TaskGroup group(scope, 16);
    for (const auto& [uid, m] : *listed) {
      // `uid` is copied into the closure because the task may run after the loop has moved on.
      group.Go([&, uid = uid]() -> Error {
        auto msg = sel->Handle->FetchMessage(scope, uid);
        return msg ? Error() : msg.error();
      });
    }
    if (Error err = group.Wait()) return fmt::print(stderr, "{}\n", err), 1;
    (*c)->Close();
  } else {
    config::Account account;
    account.Name = "bench";
    account.Server = a.server;
    account.Username = a.user;
    // The password comes from a command whose output is the password.
    account.PasswordCmd = {"echo", testing::Dovecot::Password()};
    account.LocalPath = a.root;
    account.StateDir = a.state;
    account.DisableTLS = true;
    if (Error err = index::IndexAccount(scope, account, log::Logger())) {
      return fmt::print(stderr, "{}\n", err), 1;
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  // The one line RunChild parses with sscanf. Anything else must go to stderr.
  fmt::print("{} {} {}\n", ms.count(), start_kb, PeakKb());
  return 0;
}

struct Figures {
  long ms = 0, start_kb = 0, peak_kb = 0;
};

Figures RunChild(const std::string& self, const Args& a) {
  proc::Command cmd;
  // Six arguments: the shape main checks for (argc == 6 with a --phase= prefix).
  cmd.argv = {self, "--phase=" + a.phase, a.server, a.user, a.root, a.state};
  Result<proc::Outcome> out = proc::Run(cmd);
  // Any failure ends the whole program. If the child ran, its stderr is shown.
  if (!out || !out->Succeeded()) {
    fmt::print(stderr, "phase {} failed: {}\n", a.phase, out ? out->err : out.error().Message());
    std::exit(1);
  }
  Figures f;
  // Fields that sscanf cannot parse stay 0.
  std::sscanf(out->out.c_str(), "%ld %ld %ld", &f.ms, &f.start_kb, &f.peak_kb);
  return f;
}

int Parent(const std::string& self) {
  testing::Dovecot& dovecot = testing::Dovecot::Shared();
  const conc::Scope scope = conc::Scope::Background();
  // The directory name includes the process id, so concurrent runs do not share it.
  const fs::path base = fs::temp_directory_path() / fmt::format("index_bench.{}", ::getpid());
  fmt::print("index mode over hinted messages of {} bytes, Dovecot on 127.0.0.1\n", kBodySize);
  fmt::print("{:>8} {:>22} {:>10} {:>14}\n", "messages", "phase", "wall ms", "peak RSS KiB");
  for (int n : {1000, 5000}) {
    const std::string user = dovecot.NewUser();
    const std::string root = (base / user / "mail").string();
    const std::string state = (base / user / "state").string();
    // Only cur is created. Every local file is placed there directly, already carrying the S
    // letter to match the \Seen set on the server.
    fs::create_directories(root + "/INBOX/cur");
    auto c = imap::Connect(scope, dovecot.PlainAddress(), user, testing::Dovecot::Password(), false,
                           std::nullopt, log::Logger());
    if (!c) return fmt::print(stderr, "{}\n", c.error()), 1;
    {
      conc::TaskGroup group(scope, 16);
      for (int i = 0; i < n; ++i) {
        group.Go([&, i]() -> Error {
          auto uid = (*c)->AppendMessage(scope, "INBOX", {"\\Seen"}, Message(i));
          if (!uid) return uid.error();
          // The file name holds the UID the server returned for this APPEND, and `i` in hex keeps
          // the names unique.
          std::ofstream(fmt::format("{}/INBOX/cur/1700000000.{:08x},U={}:2,S", root, i, *uid),
                        std::ios::binary)
              << Lf(Message(i));
          return Error();
        });
      }
      if (Error err = group.Wait()) return fmt::print(stderr, "{}\n", err), 1;
    }
    (*c)->Close();

    Args a{"", dovecot.PlainAddress(), user, root, state};
    auto report = [&](const std::string& phase, const std::string& label) {
      a.phase = phase;
      Figures f = RunChild(self, a);
      fmt::print("{:>8} {:>22} {:>10} {:>14}\n", n, label, f.ms, f.peak_kb);
      return f;
    };
    // The order matters. The first index run writes the status repository, and the remap phase
    // needs those rows in order to make them stale.
    report("fetch", "plain fetch");
    report("index", "index (-i)");
    // The same mailbox once more with a stale UIDVALIDITY: every row rebuilt
    // by content.
    {
      status::Repository repo = status::New("bench", state);
      // Bumping every stored uidvalidity by one makes it differ from the server's value. A
      // non-empty Error from Init or ExecSQL aborts.
      if (repo.Init() || repo.ExecSQL("UPDATE mailbox_state SET uidvalidity = uidvalidity + 1")) {
        return 1;
      }
    }
    report("index", "remap after UIDVALIDITY");
  }
  fs::remove_all(base);
  return 0;
}

}  // namespace
}  // namespace vellmoor

int main(int argc, char** argv) {
  // The child is started from this same binary, read through /proc/self/exe.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (argc == 6 && std::string(argv[1]).starts_with("--phase=")) {
    // substr(8) drops the eight characters of "--phase=".
    return vellmoor::Child({std::string(argv[1]).substr(8), argv[2], argv[3], argv[4], argv[5]});
  }
  return vellmoor::Parent(self);
}
