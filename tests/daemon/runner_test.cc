// The daemon and its account runners in this process, against the test
// Dovecot: the order of an account's tasks and lines, set-up failures that end
// one account while another runs, and the end of every task before the
// account's resources are released.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "src/daemon/daemon.h"
#include "src/status/lock.h"
#include "src/status/status.h"
#include "tests/daemon/helpers.h"
#include "tests/support/testing.h"

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAreArray;
using ::vellmoor::testing::HasMessage;
using ::vellmoor::testing::IsOk;
using ::vellmoor::testing::LogCapture;
using ::vellmoor::testing::TempDir;
using namespace std::chrono_literals;

class RunnerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    scope_.Cancel();
    if (thread_.joinable()) thread_.join();
    if (HasFailure()) {
      for (const std::string& line : log_.lines()) std::fprintf(stderr, "  %s\n", line.c_str());
    }
  }

  // An account of a fresh Dovecot user, its tree and database in the test's
  // directories.
  config::Account Account(const std::string& name) {
    config::Account a;
    a.Name = name;
    a.Server = Dovecot::Shared().PlainAddress();
    a.Username = Dovecot::Shared().NewUser();
    a.PasswordCmd = {"echo", Dovecot::Password()};
    a.DisableTLS = true;
    a.LocalPath = dir_.Path("mail-" + name);
    fs::create_directories(a.LocalPath);  // the watcher needs the root
    a.StateDir = dir_.Path("state");
    a.MaxConnections = 3;
    return a;
  }

  // The lines of the log that begin with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : log_.lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  // Runs the daemon on a thread of its own.
  void Start(config::Config cfg) {
    daemon_ = std::make_unique<Daemon>(std::move(cfg), log_.logger());
    thread_ = std::thread([this] { result_ = daemon_->Run(scope_); });
  }
  // Cancels the caller's scope and waits for Run.
  Error Stop() {
    scope_.Cancel();
    thread_.join();
    return result_;
  }

  conc::Scope scope_ = conc::Scope::Background().Child();
  TempDir dir_;
  LogCapture log_;
  std::unique_ptr<Daemon> daemon_;
  std::thread thread_;
  Error result_;
};

TEST_F(RunnerTest, RunsAnAccountUntilTheDaemonIsStopped) {
  config::Account a = Account("a");
  OtherClient(a.Username).AppendMany("INBOX", 0, 3);
  Start(config::Config{{a}});
  ASSERT_TRUE(Eventually([&] { return LocalFiles(a.LocalPath, "INBOX").size() == 3; }));
  EXPECT_THAT(Stop(), IsOk());

  const std::vector<std::string> lines = log_.lines();
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  // Set-up, then the tasks in their order (the tasks' own first lines may
  // interleave with the runner's).
  const std::vector<std::string> ordered = {
      "INF Starting Vellmoor daemon accounts=1",
      "INF Starting account sync account=a",
      "INF Listener and watcher started, starting workers. account=a",
      "INF Account sync stopped account=a",
      "INF Daemon stopped",
  };
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    ASSERT_LT(at(ordered[i]), static_cast<long>(lines.size())) << ordered[i];
    if (i > 0) {
      EXPECT_LT(at(ordered[i - 1]), at(ordered[i])) << ordered[i];
    }
  }
  EXPECT_EQ(lines.front(), ordered.front());
  EXPECT_EQ(lines.back(), ordered.back());
  EXPECT_THAT(Lines("INF Worker starting account=a worker="), SizeIs(2));
  // Every component's stop line, on the account logger, before the runner's.
  for (const char* stop : {"ERR Dispatcher stopped account=a error=\"context canceled\"",
                           "ERR Listener stopped account=a error=\"context canceled\"",
                           "ERR Watcher stopped account=a error=\"context canceled\""}) {
    EXPECT_LT(at(stop), at("INF Account sync stopped account=a")) << stop;
  }
  EXPECT_THAT(Lines("ERR Worker stopped account=a error="), SizeIs(2));
  EXPECT_THAT(Lines("ERR Account error"), SizeIs(0));
}

TEST_F(RunnerTest, SetUpFailuresEndOneAccountWhileAnotherRuns) {
  config::Config cfg;
  std::vector<std::string> want;
  auto repoOf = [&](const config::Account& a) { return status::New(a.Name, a.StateDir); };

  for (int version : {1, 2}) {
    config::Account a = Account("v" + std::to_string(version));
    status::Repository repo = repoOf(a);
    ASSERT_THAT(repo.Init(), IsOk());
    ASSERT_THAT(repo.SetSchemaVersion(version), IsOk());
    ASSERT_THAT(repo.Close(), IsOk());
    cfg.Accounts.push_back(a);
    want.push_back("account " + a.Name +
                   ": status repository schema is out of date, use `vellmoor -m` to migrate");
  }
  config::Account locked = Account("locked");
  status::Repository lockedRepo = repoOf(locked);
  auto held = status::LockAccount(lockedRepo);  // as another process would
  ASSERT_THAT(held, IsOk());
  cfg.Accounts.push_back(locked);
  want.push_back(
      "account locked: account locked is in use by another vellmoor process (lock file " +
      status::LockPath(lockedRepo) + ")");

  config::Account nopass = Account("nopass");
  nopass.PasswordCmd = {"sh", "-c", "echo denied >&2; exit 2"};
  cfg.Accounts.push_back(nopass);
  want.push_back(
      "account nopass: failed to resolve password: password-cmd failed with exit code 2: "
      "denied\n");

  config::Account regex = Account("regex");
  regex.Ignore = {{"("}};
  cfg.Accounts.push_back(regex);
  want.push_back("account regex: failed to parse ignore regex: missing ): (");

  config::Account good = Account("good");
  OtherClient(good.Username).Append("INBOX", Msg(1));
  cfg.Accounts.push_back(good);

  Start(cfg);
  ASSERT_TRUE(Eventually([&] { return LocalFiles(good.LocalPath, "INBOX").size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return Lines("ERR Account error").size() == want.size(); }));
  Error err = Stop();
  ASSERT_TRUE(err);
  // Joined one per line, in the order reported.
  std::vector<std::string> got;
  const std::string text = err.Message();
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find("\naccount ", start);
    got.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_THAT(got, UnorderedElementsAreArray(want)) << err.Message();
  EXPECT_TRUE(log_.Has("INF Account sync stopped account=good"));
  EXPECT_TRUE(
      log_.Contains("ERR Account error account=v1 error=\"status repository schema is "
                    "out of date, use `vellmoor -m` to migrate\""));
}

TEST_F(RunnerTest, AListenerThatCannotLogInEndsItsAccountOnly) {
  config::Account bad = Account("bad");
  bad.PasswordCmd = {"echo", "wrong"};
  config::Account good = Account("good");
  OtherClient(good.Username).Append("INBOX", Msg(1));
  Start(config::Config{{bad, good}});
  ASSERT_TRUE(Eventually([&] { return LocalFiles(good.LocalPath, "INBOX").size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return !Lines("ERR Account error account=bad").empty(); }));
  // The cause is in the listener's stop line; the daemon names only the
  // cancellation of the account.
  EXPECT_THAT(Stop(), HasMessage("account bad: context canceled"));
  const std::vector<std::string> stopped = Lines("ERR Listener stopped account=bad error=");
  ASSERT_THAT(stopped, SizeIs(1));
  EXPECT_THAT(stopped[0], HasSubstr("login failed"));
  const std::vector<std::string> lines = log_.lines();
  const auto reported = std::find(lines.begin(), lines.end(),
                                  "ERR Account error account=bad error=\"context canceled\"");
  ASSERT_NE(reported, lines.end());
  EXPECT_LT(std::find(lines.begin(), lines.end(), stopped[0]), reported);
  EXPECT_TRUE(log_.Has("INF Account sync stopped account=good"));
  EXPECT_THAT(Lines("ERR Account error account=good"), SizeIs(0));
}

TEST_F(RunnerTest, AHangingPasswordCommandDoesNotHoldTheShutdown) {
  config::Account a = Account("a");
  a.PasswordCmd = {"sleep", "1000"};  // a locked keyring waiting for input
  Start(config::Config{{a}});
  ASSERT_TRUE(Eventually([&] { return log_.Has("INF Starting account sync account=a"); }));
  std::this_thread::sleep_for(100ms);  // into the command
  scope_.Cancel();
  std::atomic<bool> returned{false};
  std::thread watch([&] {
    thread_.join();
    returned = true;
  });
  const bool ended = Eventually([&] { return returned.load(); }, 30s);
  if (!ended) {
    ADD_FAILURE() << "the daemon did not stop";
    std::_Exit(1);  // the thread cannot be joined
  }
  watch.join();
  EXPECT_THAT(result_, IsOk());  // failures after the stop are not reported
  EXPECT_TRUE(log_.Has("INF Daemon stopped"));
}

TEST_F(RunnerTest, EveryTaskEndsBeforeTheAccountIsReleased) {
  // A stop during the start-up: the dispatcher ends at once, and the
  // readiness group may say every task has ended while later ones are still
  // starting. The runner returns only after each task's stop line.
  for (int connections : {2, 3, 5}) {
    for (int round = 0; round < 10; ++round) {
      log_.Clear();
      config::Account a;
      a.Name = "early";
      a.Server = "127.0.0.1:1";  // nothing listens there
      a.DisableTLS = true;
      a.LocalPath = dir_.Path("tree");
      a.StateDir = dir_.Path("state");
      a.MaxConnections = connections;
      fs::create_directories(a.LocalPath);
      Daemon d(config::Config{{a}}, log_.logger());
      const conc::Scope ended = scope_.Child();
      ended.Cancel();
      Error err = d.runAccount(ended, a);
      EXPECT_THAT(err,
                  HasMessage(::testing::AnyOf("failed to reach ready state", "context canceled")));
      const std::size_t workers = static_cast<std::size_t>(connections - 1);
      EXPECT_THAT(Lines("ERR Dispatcher stopped"), SizeIs(1));
      EXPECT_THAT(Lines("ERR Listener stopped"), SizeIs(1));
      EXPECT_THAT(Lines("ERR Watcher stopped"), SizeIs(1));
      EXPECT_THAT(Lines("ERR Worker stopped"), SizeIs(workers));
      EXPECT_THAT(Lines("INF Worker starting"), SizeIs(workers));
      if (connections == 2) {
        EXPECT_TRUE(log_.Has("INF Worker starting account=early worker=0"));
      }
    }
  }
}

}  // namespace
}  // namespace vellmoor::daemon::testing
