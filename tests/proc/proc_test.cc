#include "lib/proc/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace vellmoor::proc {
namespace {

int OpenFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

Outcome MustRun(Command cmd) {
  Outcome out;
  Error err = proc::Run(cmd, &out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

Command Sh(const std::string& script) {
  Command c;
  c.argv = {"sh", "-c", script, "sh"};
  return c;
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

TEST(RunTest, StdinIsNullDevice) {
  Command c;
  c.argv = {"cat"};
  Outcome out = MustRun(c);
  EXPECT_EQ(out.out, "");
  EXPECT_TRUE(out.Succeeded());
}

TEST(RunTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Each stream far beyond a pipe's buffer, written interleaved.
  // Standard error fills its pipe first, then standard output, then standard
  // error again: reading one stream to its end before the other would hang.
  Outcome out =
      MustRun(Sh("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; "
                 "head -c 300000 /dev/zero >&2"));
  EXPECT_EQ(out.out.size(), 300000u);
  EXPECT_EQ(out.err.size(), 600000u);
}

TEST(RunTest, BoundedStderr) {
  struct Case {
    std::size_t written;
    std::uint64_t dropped;
  };
  for (const Case& c : {Case{8, 0}, Case{6, 0}, Case{9, 1}, Case{100000, 99992}}) {
    // Bytes numbered by their position, so that head and tail can be checked.
    Command cmd =
        Sh("awk -v n=" + std::to_string(c.written) +
           " 'BEGIN { for (i = 0; i < n; i++) printf \"%c\", 97 + i % 26 > \"/dev/stderr\" }'");
    cmd.stderr_limit = 4;
    Outcome out = MustRun(cmd);
    std::string all;
    for (std::size_t i = 0; i < c.written; ++i) all += static_cast<char>('a' + i % 26);
    const std::string want = c.dropped == 0 ? all : all.substr(0, 4) + all.substr(c.written - 4);
    EXPECT_EQ(out.err, want) << c.written;
    EXPECT_EQ(out.err_dropped, c.dropped) << c.written;
  }
}

TEST(RunTest, MergedStreamsAndWorkingDirectory) {
  char dir[] = "/tmp/proc_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  Command c = Sh("echo a; echo b >&2; echo c; pwd");
  c.stderr_mode = Stderr::kMerge;
  c.dir = dir;
  Outcome out = MustRun(c);
  EXPECT_EQ(out.out, std::string("a\nb\nc\n") + dir + "\n");
  EXPECT_EQ(out.err, "");

  // A relative program path is found from the working directory.
  const std::string script = std::string(dir) + "/run.sh";
  FILE* f = ::fopen(script.c_str(), "w");
  ::fputs("#!/bin/sh\necho here\n", f);
  ::fclose(f);
  ::chmod(script.c_str(), 0700);
  c = Command();
  c.argv = {"./run.sh"};
  c.dir = dir;
  EXPECT_EQ(MustRun(c).out, "here\n");
  ::unlink(script.c_str());
  ::rmdir(dir);
}

TEST(RunTest, StartFailures) {
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string want;
  };
  char dir[] = "/tmp/proc_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string plain = std::string(dir) + "/plain";
  FILE* f = ::fopen(plain.c_str(), "w");
  ::fclose(f);
  for (const Case& c : {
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
    Outcome out;
    EXPECT_EQ(proc::Run(cmd, &out).Message(), c.want);
  }
  ::unlink(plain.c_str());
  ::rmdir(dir);
}

TEST(LookPathTest, SearchesPathInOrder) {
  char dir[] = "/tmp/proc_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  ::mkdir((d + "/a").c_str(), 0700);
  ::mkdir((d + "/b").c_str(), 0700);
  ::mkdir((d + "/b/prog.d").c_str(), 0700);
  for (const char* p : {"/a/prog", "/b/prog", "/b/other"}) {
    FILE* f = ::fopen((d + p).c_str(), "w");
    ::fclose(f);
  }
  ::chmod((d + "/b/prog").c_str(), 0700);
  ::chmod((d + "/b/other").c_str(), 0700);
  const char* old = ::getenv("PATH");
  const std::string saved = old ? old : "";
  // a/prog is not executable and b/prog.d is a directory: both are skipped.
  ::setenv("PATH", (d + "/a:" + d + "/b").c_str(), 1);
  std::string found;
  EXPECT_FALSE(LookPath("prog", &found));
  EXPECT_EQ(found, d + "/b/prog");
  EXPECT_TRUE(LookPath("prog.d", &found));
  ::setenv("PATH", "", 1);
  EXPECT_TRUE(LookPath("other", &found));
  // An empty entry does not stand for the current directory: a program lying
  // there is not found through it.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((d + "/b").c_str()), 0);
  for (const char* path : {":", "::/nonexistent", "/nonexistent:", "/nonexistent::/nonexistent"}) {
    ::setenv("PATH", path, 1);
    EXPECT_TRUE(LookPath("prog", &found)) << path << " found " << found;
  }
  ASSERT_EQ(::chdir(cwd), 0);
  ::setenv("PATH", saved.c_str(), 1);
  for (const char* p : {"/a/prog", "/b/prog", "/b/other"}) ::unlink((d + p).c_str());
  for (const char* p : {"/b/prog.d", "/a", "/b", ""}) ::rmdir((d + p).c_str());
}

TEST(RunTest, CancellationKillsAndReaps) {
  const int fds_before = OpenFdCount();
  conc::Scope scope = conc::Scope::Background().Child();
  // The child's own child keeps the pipes open after the child is killed; the
  // runner must not wait for it.
  char marker[] = "/tmp/proc_test_XXXXXX";
  ASSERT_NE(::mkdtemp(marker), nullptr);
  const std::string started = std::string(marker) + "/started";
  const std::string grandchild = std::string(marker) + "/grandchild";
  Command c = Sh("sleep 300 & echo $! >" + grandchild + "; touch " + started + "; exec sleep 300");
  c.scope = &scope;
  Outcome out;
  Error err;
  std::thread runner([&] { err = proc::Run(c, &out); });
  while (::access(started.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  scope.Cancel();
  runner.join();
  EXPECT_TRUE(Is(err, conc::ErrCanceled)) << err.Message();
  EXPECT_TRUE(out.signaled);
  EXPECT_EQ(out.signal, SIGKILL);
  EXPECT_EQ(OpenFdCount(), fds_before);
  // The killed child has been reaped: no child of ours is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  FILE* f = ::fopen(grandchild.c_str(), "r");
  int pid = 0;
  if (f != nullptr && ::fscanf(f, "%d", &pid) == 1 && pid > 0) ::kill(pid, SIGKILL);
  if (f != nullptr) ::fclose(f);
  ::unlink(grandchild.c_str());
  ::unlink(started.c_str());
  ::rmdir(marker);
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

// The process state letter of `pid` ('Z' for a zombie), from /proc.
char ProcState(const std::string& pid) {
  FILE* f = ::fopen(("/proc/" + pid + "/stat").c_str(), "r");
  if (f == nullptr) return '?';
  char line[512] = {};
  const std::size_t n = ::fread(line, 1, sizeof line - 1, f);
  ::fclose(f);
  const char* paren = ::strrchr(line, ')');
  return n > 0 && paren != nullptr && paren[1] == ' ' ? paren[2] : '?';
}

std::string ReadFile(const std::string& p) {
  std::string text;
  if (FILE* f = ::fopen(p.c_str(), "r")) {
    char buf[64];
    while (std::size_t n = ::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    ::fclose(f);
  }
  return text;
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
  char dir[] = "/tmp/proc_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  for (const std::string close_output : {"", "exec >&- 2>&-; "}) {
    SCOPED_TRACE(close_output);
    conc::Scope scope = conc::Scope::Background().Child();
    Command c =
        Sh("echo $$ >pid.new; mv pid.new pid; while [ ! -e go ]; do sleep 0.01; done; "
           "echo bye; echo err >&2; " +
           close_output + "touch written; exec sleep 300");
    c.dir = d;
    c.scope = &scope;
    Outcome out;
    Error err;
    std::thread runner([&] { err = proc::Run(c, &out); });
    auto wait_for = [](const std::function<bool()>& cond) {
      while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    wait_for([&] { return ::access((d + "/pid").c_str(), F_OK) == 0; });
    const std::string pid = ReadFile(d + "/pid").substr(0, ReadFile(d + "/pid").find('\n'));
    g_hold = true;
    ::pthread_kill(runner.native_handle(), SIGUSR1);
    wait_for([] { return g_held.load(); });
    ::close(::open((d + "/go").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    wait_for([&] { return ::access((d + "/written").c_str(), F_OK) == 0; });
    scope.Cancel();
    wait_for([&] { return ProcState(pid) == 'Z'; });             // killed, not yet reaped
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the killer's wake-up
    g_hold = false;
    runner.join();
    EXPECT_TRUE(Is(err, conc::ErrCanceled)) << err.Message();
    EXPECT_EQ(out.out, "bye\n");
    EXPECT_EQ(out.err, "err\n");
    EXPECT_EQ(out.signal, SIGKILL);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    for (const char* f : {"/pid", "/go", "/written"}) ::unlink((d + f).c_str());
  }
  ::rmdir(dir);
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(RunTest, EndedScopeStartsNothingAndLiveScopeChangesNothing) {
  conc::Scope scope = conc::Scope::Background().Child();
  Command c = Sh("echo ok");
  c.scope = &scope;
  EXPECT_EQ(MustRun(c).out, "ok\n");
  scope.Cancel();
  Outcome out;
  EXPECT_TRUE(Is(proc::Run(c, &out), conc::ErrCanceled));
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
  Outcome out;
  Error err;
  std::thread runner([&] {
    err = proc::Run(Sh("for i in 1 2 3 4 5; do echo $i; sleep 0.05; done; "
                       "exec >&- 2>&-; sleep 0.2; exit 4"),
                    &out);
    done = true;
  });
  const pthread_t target = runner.native_handle();
  while (!done) {
    ::pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runner.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out.out, "1\n2\n3\n4\n5\n");
  EXPECT_EQ(out.ExitCode(), 4);
}

TEST(RunTest, ReleasesDescriptors) {
  const int before = OpenFdCount();
  for (int i = 0; i < 20; ++i) MustRun(Sh("exit 1"));
  Command missing;
  missing.argv = {"/no/such/program"};
  Outcome out;
  EXPECT_TRUE(proc::Run(missing, &out));
  EXPECT_EQ(OpenFdCount(), before);
}

}  // namespace
}  // namespace vellmoor::proc
