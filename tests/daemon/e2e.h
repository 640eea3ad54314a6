// The daemon as a user runs it: the real executable (build/vellmoor, found
// through VELLMOOR_BUILD_DIR) started as a child process with a configuration
// file of the test's own, against the test Dovecot, its log lines read from
// its standard output.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/flags/uid.h"
#include "src/status/status.h"
#include "tests/daemon/helpers.h"
#include "tests/support/testing.h"

namespace vellmoor::daemon::testing {

// One `account` block of a configuration.
struct AccountConfig {
  std::string name;
  std::string user;       // a Dovecot user; the password comes from password-cmd
  std::string localPath;  // the root of the tree; made by Write()
  bool tls = false;       // the TLS listener (the test CA trusted), else disable-tls
  std::vector<std::string> postSyncCmd;
  int maxConnections = 0;  // 0: not written
  std::vector<std::string> ignore;
  // The server address; empty for the fixture's.
  std::string server;
};

// A test's directory: the configuration, the state directory and the trees.
class DaemonSetup {
 public:
  DaemonSetup();

  // An account of a fresh Dovecot user whose tree is <dir>/<name>.
  AccountConfig NewAccount(const std::string& name);

  // Writes the configuration file (and makes every tree's root).
  void Write(const std::vector<AccountConfig>& accounts);

  const std::string& configPath() const { return config_; }
  std::string stateDir() const { return dir_.Path("state"); }
  std::string Path(const std::string& rel) const { return dir_.Path(rel); }
  // Writes the executable script <dir>/<name> with `body` and returns its
  // path: a command the configuration would otherwise expand ("$" and all).
  std::string Script(const std::string& name, const std::string& body) const;

  // The environment the daemon runs with: PATH, HOME, NO_COLOR,
  // XDG_STATE_HOME and SSL_CERT_FILE (the test CA).
  std::vector<std::string> Environment() const;

  // The account's status repository, opened (while the daemon runs, too).
  std::unique_ptr<status::Repository> Repository(const AccountConfig& account) const;

 private:
  vellmoor::testing::TempDir dir_;
  std::string config_;
};

// A running vellmoor. The destructor kills it (SIGKILL) if it still runs.
class VellmoorProcess {
 public:
  // Starts `vellmoor -c <config>` with `args` added, in a process group of its
  // own, with exactly the setup's environment and `env` ("NAME=value") added.
  VellmoorProcess(const DaemonSetup& setup, std::vector<std::string> args = {},
                  std::vector<std::string> env = {});
  ~VellmoorProcess();
  VellmoorProcess(const VellmoorProcess&) = delete;
  VellmoorProcess& operator=(const VellmoorProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;

  // Waits for the process to end, at most `deadline`: its exit status, or
  // 128 + the signal that ended it; nullopt when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));

  // Whether the process has ended (without reaping it).
  bool Exited() const;
  // Calls `cond` until it holds, at most `deadline`; false when it never did
  // or the process ended first.
  bool WaitUntil(const std::function<bool()>& cond,
                 std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

  // The log lines so far, without their time of day: "INF Message k=v".
  std::vector<std::string> Lines() const;
  // How many lines have been read so far, and the lines from the `first`-th
  // (counted from 0) on: for a caller that follows a long log in steps.
  std::size_t LineCount() const;
  std::vector<std::string> LinesFrom(std::size_t first) const;
  // When each line was read, in the order of Lines().
  std::vector<std::chrono::steady_clock::time_point> LineTimes() const;
  // How many lines contain `text`.
  int Count(const std::string& text) const;
  // Waits until `count` lines contain `text`; false after `deadline`.
  bool WaitLine(const std::string& text, int count = 1,
                std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  // When the first line that `match` accepts was read; nullopt when none was.
  std::optional<std::chrono::steady_clock::time_point> FirstLineTime(
      const std::function<bool(const std::string&)>& match) const;
  // Everything written so far, for failure messages.
  std::string Output() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// How many of Dovecot's imap processes serve `user` now (its connections).
int ImapProcessesOf(const std::string& user);

// The local messages of <root>/<mailbox> by the UID in their names, with the
// flag letters after ":2,".
std::map<UID, std::string> LocalFlags(const std::string& root, const std::string& mailbox);

// How many files <root>/<mailbox>/tmp holds.
int TmpFiles(const std::string& root, const std::string& mailbox);

// Whether every mailbox round-trips now (the daemon may still be finishing
// the operations whose effect a test has seen on one side); when not, what
// each mailbox that does not says.
::testing::AssertionResult RoundTrips(const DaemonSetup& setup, const AccountConfig& a,
                                      const std::vector<std::string>& mailboxes);

}  // namespace vellmoor::daemon::testing
