#include "lib/proc/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/testing.h"

namespace vellmoor::proc {
namespace {

using ::testing::HasSubstr;
using ::vellmoor::testing::ErrorIs;
using ::vellmoor::testing::Eventually;
using ::vellmoor::testing::HasMessage;
using ::vellmoor::testing::IsOk;
using ::vellmoor::testing::ProcessGone;
using ::vellmoor::testing::ReadFile;
using ::vellmoor::testing::ScopedEnv;
using ::vellmoor::testing::TempDir;
using ::vellmoor::testing::WaitProcessGone;
using ::vellmoor::testing::WriteFile;

int OpenFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

Outcome MustRun(const Command& cmd, const conc::Scope& scope = conc::Scope::Background()) {
  Result<Outcome> out = proc::Run(cmd, scope);
  EXPECT_THAT(out, IsOk());
  return out.value_or(Outcome());
}

Command Sh(const std::string& script) {
  Command c;
  c.argv = {"sh", "-c", script, "sh"};
  return c;
}

// The process state letter of `pid` ('Z' for a zombie), '?' when it is gone.
char ProcState(const std::string& pid) {
  const std::string stat = ReadFile("/proc/" + pid + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// The process ID written into the file `p` by "echo $!".
std::string ReadPid(const std::string& p) {
  std::string text = ReadFile(p);
  return text.substr(0, text.find('\n'));
}

// No child of this process is left, reaped or not.
void ExpectNoChildren() {
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunTest, ArgumentsOutputAndStatus) {
  // No shell between us and the program: the arguments arrive as given.
  Command c;
  c.argv = {"printf", "[%s]", "a b", "$HOME", "*", ""};
  Outcome out = MustRun(c);
  EXPECT_EQ(out.out, "[a b][$HOME][*][]");
  EXPECT_TRUE(out.Succeeded());

  out = MustRun(Sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err\n");
  EXPECT_EQ(out.ExitCode(), 3);
  EXPECT_FALSE(out.signaled);
  EXPECT_FALSE(out.canceled);
}

TEST(RunTest, SignalAndDefaultDispositions) {
  // The child gets default signal handling even when the caller ignores and
  // blocks signals.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  Outcome out = MustRun(Sh("kill -TERM $$; sleep 5"));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old, nullptr);
  EXPECT_TRUE(out.signaled);
  EXPECT_EQ(out.signal, SIGTERM);
  EXPECT_EQ(out.ExitCode(), -1);
}

TEST(RunTest, StdinIsNullDeviceAndGroupIsItsOwn) {
  // The fifth field of /proc/<pid>/stat is the process group.
  Outcome out =
      MustRun(Sh("cat; read -r pid comm state ppid pgid rest </proc/$$/stat; "
                 "echo $pgid $pid"));
  std::istringstream lines(out.out);
  std::string pgid, pid;
  lines >> pgid >> pid;
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, std::to_string(::getpgrp()));
}

TEST(RunTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Standard error fills its pipe first, then standard output, then standard
  // error again: reading one stream to its end before the other would hang.
  Command c =
      Sh("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; "
         "head -c 300000 /dev/zero >&2");
  c.out.keep = c.err.keep = 1 << 20;
  Outcome out = MustRun(c);
  EXPECT_EQ(out.out.size(), 300000u);
  EXPECT_EQ(out.err.size(), 600000u);
}

TEST(RunTest, KeepsBothEndsOfLongOutput) {
  struct Case {
    std::size_t written;
    std::uint64_t dropped;
  };
  for (const Case& c : {Case{8, 0}, Case{6, 0}, Case{9, 1}, Case{100000, 99992}}) {
    for (const bool to_err : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.written << (to_err ? " on stderr" : " on stdout"));
      // Bytes numbered by their position, so that head and tail can be checked.
      Command cmd = Sh("awk -v n=" + std::to_string(c.written) +
                       " 'BEGIN { for (i = 0; i < n; i++) printf \"%c\", 97 + i % 26 }'" +
                       (to_err ? " >&2" : ""));
      cmd.out.keep = cmd.err.keep = 4;
      Outcome out = MustRun(cmd);
      std::string all;
      for (std::size_t i = 0; i < c.written; ++i) all += static_cast<char>('a' + i % 26);
      const std::string want = c.dropped == 0 ? all
                                              : all.substr(0, 4) + "\n... omitting " +
                                                    std::to_string(c.dropped) + " bytes ...\n" +
                                                    all.substr(c.written - 4);
      EXPECT_EQ(to_err ? out.err : out.out, want);
      EXPECT_EQ(to_err ? out.err_dropped : out.out_dropped, c.dropped);
    }
  }
}

// A command that writes without end is stopped by a limit instead of growing
// memory without bound: with fail_above the run fails and the whole group is
// killed; without, it runs on to its own end and only the ends are kept.
TEST(RunTest, OutputLimits) {
  TempDir dir;
  Command endless = Sh("(yes & echo $! >helper; wait) & exec yes");
  endless.dir = dir.path();
  endless.out.keep = 1 << 20;
  endless.out.fail_above = 1 << 20;
  EXPECT_THAT(proc::Run(endless), HasMessage("standard output exceeds 1048576 bytes"));
  EXPECT_TRUE(
      Eventually([&] { return ProcessGone(std::atoi(ReadPid(dir.Path("helper")).c_str())); }));
  ExpectNoChildren();

  Command merged = Sh("head -c 3000000 /dev/zero >&2; echo end");
  merged.stderr_mode = Stderr::kMerge;
  Outcome out = MustRun(merged);
  EXPECT_EQ(out.out_dropped, 3000004u - 2 * 32768);
  EXPECT_EQ(out.out.size(),
            2 * 32768 + fmt::format("\n... omitting {} bytes ...\n", out.out_dropped).size());
  EXPECT_TRUE(out.out.ends_with(std::string_view("\0\0\0end\n", 7)));

  merged.out.fail_above = 1000;
  EXPECT_THAT(proc::Run(merged), HasMessage("output exceeds 1000 bytes"));
}

// Once the command has exited, its output is taken and the run ends, although
// a process it left in the background still holds the pipes open.
TEST(RunTest, ExitedCommandEndsTheRun) {
  TempDir dir;
  Command c = Sh("sleep 300 & echo $! >helper; echo done; echo oops >&2; exit 5");
  c.dir = dir.path();
  Outcome out = MustRun(c);
  EXPECT_EQ(out.out, "done\n");
  EXPECT_EQ(out.err, "oops\n");
  EXPECT_EQ(out.ExitCode(), 5);
  // Not the runner's business: it goes on running.
  const std::string helper = ReadPid(dir.Path("helper"));
  EXPECT_FALSE(ProcessGone(std::stoi(helper)));
  ::kill(std::stoi(helper), SIGKILL);
}

TEST(RunTest, WorkingDirectoryAndPWD) {
  TempDir dir;
  ::mkdir(dir.Path("sub").c_str(), 0700);
  WriteFile(dir.Path("sub/run.sh"), "#!/bin/sh\necho here\n", 0700);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ScopedEnv env("PWD", "/somewhere/else");

  // An absolute directory, given with a redundant "/./" and "//".
  Command c = Sh("echo a; echo b >&2; echo c; pwd -P; printenv PWD");
  c.stderr_mode = Stderr::kMerge;
  c.dir = dir.path() + "/./sub//";
  Outcome out = MustRun(c);
  const std::string sub = dir.Path("sub");
  EXPECT_EQ(out.out, "a\nb\nc\n" + sub + "\n" + sub + "\n");
  EXPECT_EQ(out.err, "");

  // A relative directory: PWD is still absolute. A relative program path is
  // found from the working directory.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  c = Command();
  c.argv = {"./run.sh"};
  c.dir = "sub";
  EXPECT_EQ(MustRun(c).out, "here\n");
  c.argv = {"printenv", "PWD"};
  c.dir = "sub/";
  EXPECT_EQ(MustRun(c).out, sub + "\n");
  ASSERT_EQ(::chdir(cwd), 0);

  // Without a directory the environment is passed on unchanged.
  c.dir.clear();
  EXPECT_EQ(MustRun(c).out, "/somewhere/else\n");
}

TEST(RunTest, StartFailures) {
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string want;
  };
  TempDir dir;
  const std::string plain = dir.Path("plain");
  WriteFile(plain, "");
  for (const Case& c : {
           Case{{}, "", "no program given"},
           Case{{"no-such-program-here"},
                "",
                "\"no-such-program-here\": executable file not found in $PATH"},
           Case{{""}, "", "\"\": executable file not found in $PATH"},
           Case{{"/no/such/program"}, "", "start /no/such/program: no such file or directory"},
           Case{{plain}, "", "start " + plain + ": permission denied"},
           Case{{"true"}, "/no/such/dir", "chdir /no/such/dir: no such file or directory"},
           Case{{"true"}, plain, "chdir " + plain + ": not a directory"},
       }) {
    Command cmd;
    cmd.argv = c.argv;
    cmd.dir = c.dir;
    EXPECT_THAT(proc::Run(cmd), HasMessage(c.want));
  }
}

TEST(LookPathTest, SearchesPathInOrder) {
  TempDir dir;
  const std::string d = dir.path();
  ::mkdir((d + "/a").c_str(), 0700);
  ::mkdir((d + "/b").c_str(), 0700);
  ::mkdir((d + "/b/prog.d").c_str(), 0700);
  WriteFile(d + "/a/prog", "");
  WriteFile(d + "/b/prog", "", 0700);
  WriteFile(d + "/b/other", "", 0700);
  ScopedEnv env;
  // a/prog is not executable and b/prog.d is a directory: both are skipped.
  env.Set("PATH", d + "/a:" + d + "/b");
  EXPECT_EQ(LookPath("prog").value_or("failed"), d + "/b/prog");
  EXPECT_THAT(LookPath("prog.d"), HasMessage("\"prog.d\": executable file not found in $PATH"));
  env.Set("PATH", "");
  EXPECT_THAT(LookPath("other"), HasMessage(HasSubstr("not found")));
  // An empty entry does not stand for the current directory: a program lying
  // there is not found through it.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((d + "/b").c_str()), 0);
  for (const char* path : {":", "::/nonexistent", "/nonexistent:", "/nonexistent::/nonexistent"}) {
    env.Set("PATH", path);
    EXPECT_THAT(LookPath("prog"), HasMessage(HasSubstr("not found"))) << path;
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

// The end of the scope kills the command with everything in its process group
// (here a helper it started, which holds the pipes open), and the run reports
// the killed command with what it wrote.
TEST(RunTest, CancellationKillsTheGroup) {
  const int fds_before = OpenFdCount();
  TempDir dir;
  conc::Scope scope = conc::Scope::Background().Child();
  Command c = Sh("sleep 300 & echo $! >helper; echo started; touch started; exec sleep 300");
  c.dir = dir.path();
  Result<Outcome> out;
  std::thread runner([&] { out = proc::Run(c, scope); });
  EXPECT_TRUE(Eventually([&] { return ::access(dir.Path("started").c_str(), F_OK) == 0; }));
  scope.Cancel();
  runner.join();
  ASSERT_THAT(out, IsOk());
  EXPECT_TRUE(out->canceled);
  EXPECT_EQ(out->signal, SIGKILL);
  EXPECT_EQ(out->ExitCode(), -1);
  EXPECT_EQ(out->out, "started\n");
  EXPECT_EQ(OpenFdCount(), fds_before);
  ExpectNoChildren();
  const std::string helper = ReadPid(dir.Path("helper"));
  EXPECT_TRUE(WaitProcessGone(std::stoi(helper)));
}

// Set while the runner's thread is to stay in the SIGUSR1 handler below, away
// from its pipes; `g_held` tells that it is there.
std::atomic<bool> g_hold{false}, g_held{false};

void HoldRunner(int) {
  g_held = true;
  while (g_hold) {
    struct timespec pause = {0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  g_held = false;
}

// The scope ends after the child has written and before the runner has read
// it (the runner's thread is held in a signal handler meanwhile), at two
// stages: while the child still holds its output open, and after it has closed
// it, when the runner only waits for it to exit. Either way the child is
// killed and reaped, and what it wrote is kept.
TEST(RunTest, CancellationKeepsWhatWasWritten) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers asynchronous signals to points of its choosing, so
  // the runner may never enter HoldRunner while it waits in poll and the test
  // would wait for it for ever. The normal and the AddressSanitizer builds run
  // this test.
  GTEST_SKIP() << "relies on prompt delivery of SIGUSR1, which ThreadSanitizer defers";
#endif
  struct sigaction hold {
  }, old{};
  hold.sa_handler = HoldRunner;
  sigemptyset(&hold.sa_mask);
  ::sigaction(SIGUSR1, &hold, &old);
  TempDir dir;
  const std::string d = dir.path();
  for (const std::string close_output : {"", "exec >&- 2>&-; "}) {
    SCOPED_TRACE(close_output);
    conc::Scope scope = conc::Scope::Background().Child();
    Command c =
        Sh("echo $$ >pid.new; mv pid.new pid; while [ ! -e go ]; do sleep 0.01; done; "
           "echo bye; echo err >&2; " +
           close_output + "touch written; exec sleep 300");
    c.dir = d;
    Result<Outcome> out;
    std::thread runner([&] { out = proc::Run(c, scope); });
    EXPECT_TRUE(Eventually([&] { return ::access((d + "/pid").c_str(), F_OK) == 0; }));
    const std::string pid = ReadPid(d + "/pid");
    g_hold = true;
    ::pthread_kill(runner.native_handle(), SIGUSR1);
    EXPECT_TRUE(Eventually([] { return g_held.load(); }));
    WriteFile(d + "/go", "");
    EXPECT_TRUE(Eventually([&] { return ::access((d + "/written").c_str(), F_OK) == 0; }));
    scope.Cancel();
    // Killed, not yet reaped. When the signal caught the runner still inside
    // its spawn call, before it watches the scope, the kill comes only once
    // the runner goes on: release it after a while all the same.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (ProcState(pid) != 'Z' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    g_hold = false;
    runner.join();
    ASSERT_THAT(out, IsOk());
    EXPECT_TRUE(out->canceled);
    EXPECT_EQ(out->out, "bye\n");
    EXPECT_EQ(out->err, "err\n");
    EXPECT_EQ(out->signal, SIGKILL);
    ExpectNoChildren();
    for (const char* f : {"/pid", "/go", "/written"}) ::unlink((d + f).c_str());
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(RunTest, EndedScopeStartsNothingAndLiveScopeChangesNothing) {
  TempDir dir;
  conc::Scope scope = conc::Scope::Background().Child();
  Command c = Sh("echo ok; touch ran");
  c.dir = dir.path();
  Outcome out = MustRun(c, scope);
  EXPECT_EQ(out.out, "ok\n");
  EXPECT_FALSE(out.canceled);
  ::unlink(dir.Path("ran").c_str());
  scope.Cancel();
  EXPECT_THAT(proc::Run(c, scope), ErrorIs(conc::ErrCanceled));
  EXPECT_NE(::access(dir.Path("ran").c_str(), F_OK), 0);
}

// Signals that interrupt the runner's system calls (a handler installed
// without SA_RESTART), while the child writes slowly, closes its output early
// and only then exits: nothing is lost and the status is the child's.
TEST(RunTest, InterruptedByForeignSignals) {
  struct sigaction on_usr1 {
  }, old{};
  on_usr1.sa_handler = [](int) {};
  sigemptyset(&on_usr1.sa_mask);
  on_usr1.sa_flags = 0;
  ::sigaction(SIGUSR1, &on_usr1, &old);

  std::atomic<bool> done{false};
  Result<Outcome> out;
  std::thread runner([&] {
    out = proc::Run(
        Sh("for i in 1 2 3 4 5; do echo $i; sleep 0.05; done; exec >&- 2>&-; sleep 0.2; exit 4"));
    done = true;
  });
  const pthread_t target = runner.native_handle();
  while (!done) {
    ::pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runner.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->out, "1\n2\n3\n4\n5\n");
  EXPECT_EQ(out->ExitCode(), 4);
}

TEST(RunTest, ReleasesDescriptors) {
  const int before = OpenFdCount();
  for (int i = 0; i < 20; ++i) MustRun(Sh("exit 1"));
  Command missing;
  missing.argv = {"/no/such/program"};
  EXPECT_FALSE(proc::Run(missing).has_value());
  EXPECT_EQ(OpenFdCount(), before);
}

}  // namespace
}  // namespace vellmoor::proc
