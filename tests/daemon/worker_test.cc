// The worker against the test Dovecot, directly or through a proxy that breaks
// its connections, with a real Maildir tree and status database.
#include "src/daemon/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/text.h"
#include "lib/conc/timer.h"
#include "tests/daemon/helpers.h"
#include "tests/daemon/proxy.h"
#include "tests/support/fake_imap.h"
#include "tests/support/fault_env.h"
#include "tests/support/roundtrip.h"
#include "tests/support/testing.h"

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::vellmoor::testing::ErrorIs;
using ::vellmoor::testing::HasMessage;
using ::vellmoor::testing::IsOk;
using ::vellmoor::testing::LogCapture;
using ::vellmoor::testing::TempDir;
using namespace std::chrono_literals;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(repo_.Init(), IsOk());
    user_ = Dovecot::Shared().NewUser();
    other_ = std::make_unique<OtherClient>(user_);
  }
  void TearDown() override {
    scope_.Cancel();
    if (HasFailure()) {
      for (const std::string& line : log_.lines()) std::fprintf(stderr, "  %s\n", line.c_str());
    }
  }

  config::Account Account(const std::string& server) const {
    config::Account a;
    a.Name = "acct";
    a.Server = server;
    a.Username = user_;
    a.Password = Dovecot::Password();
    a.DisableTLS = true;
    a.LocalPath = root_.path();
    a.MaxConnections = 3;
    return a;
  }
  std::unique_ptr<Worker> Make(const std::string& server, WorkerOptions options = {}) {
    options.retryUnit = 20ms;
    return NewWorker(0, Account(server), &repo_, log_.logger(), std::move(options));
  }
  std::unique_ptr<Worker> Make(WorkerOptions options = {}) {
    return Make(Dovecot::Shared().PlainAddress(), std::move(options));
  }

  // Runs one task for `mailbox` to its end; the Completion it returned in
  // `*done` (Mailbox "" when none).
  Error Task(Worker& w, const std::string& mailbox, bool local, bool remote,
             Completion* done = nullptr) {
    WorkerTask task{conc::Chan<Completion>(4), mailbox, {}, local, remote, std::nullopt};
    Error err = w.processTaskWithCompletion(scope_, task);
    auto returned = task.Done.TryRecv();
    if (done != nullptr) *done = returned.value_or(Completion{});
    return err;
  }

  ::testing::AssertionResult RoundTrip(const std::string& mailbox = "INBOX") {
    return ::vellmoor::testing::CheckRoundTrip(other_->client(), root_.path(), mailbox, repo_);
  }

  conc::Scope scope_ = conc::Scope::Background().Child();
  TempDir root_, state_;
  status::Repository repo_ = status::New("acct", state_.path());
  LogCapture log_;
  std::string user_;
  std::unique_ptr<OtherClient> other_;
};

TEST_F(WorkerTest, SynchronisesATaskAndReturnsTheMailbox) {
  other_->AppendMany("INBOX", 0, 5);
  auto w = Make();
  Completion done;
  ASSERT_THAT(Task(*w, "INBOX", true, true, &done), IsOk());
  EXPECT_EQ(done.Mailbox, "INBOX");
  EXPECT_EQ(done.Failed, std::nullopt);
  EXPECT_THAT(LocalFiles(root_.path(), "INBOX"), SizeIs(5));
  EXPECT_TRUE(RoundTrip());
  EXPECT_TRUE(log_.Has(
      "INF Processing task worker=0 mailbox=INBOX absPaths=[] scanLocal=true scanRemote=true"));
  EXPECT_TRUE(log_.Has("INF Connection established worker=0 attempts=1"));
  EXPECT_FALSE(log_.Contains("ost-sync"));  // no command configured

  // The connection is kept for the next task.
  ASSERT_THAT(Task(*w, "INBOX", false, true), IsOk());
  EXPECT_EQ(log_.Count("Connection established"), 1);
}

TEST_F(WorkerTest, RerunsTheWholeTaskAfterAConnectionFailure) {
  other_->AppendMany("INBOX", 0, 5);
  Proxy proxy(Dovecot::Shared().PlainPort());
  proxy.SetRule({.trigger = "BODY.PEEK[]", .action = Proxy::kCut, .times = 1});
  auto w = Make(proxy.Address());
  ASSERT_THAT(Task(*w, "INBOX", true, true), IsOk());
  EXPECT_EQ(proxy.Broken(), 1);
  EXPECT_EQ(log_.Count("INF Processing task"), 1);
  EXPECT_EQ(log_.Count("INF Connection error; retrying worker=0 mailbox=INBOX"), 1);
  EXPECT_EQ(log_.Count("INF Connection established worker=0 attempts=1"), 2);
  EXPECT_TRUE(RoundTrip());
}

TEST_F(WorkerTest, RerunsTheTaskWhenTheServerStopsAnswering) {
  other_->AppendMany("INBOX", 0, 5);
  Proxy proxy(Dovecot::Shared().PlainPort());
  // The first connection stalls once the messages are asked for: no byte
  // comes back, and the connection stays open.
  proxy.SetRule({.trigger = "BODY.PEEK[]", .action = Proxy::kStall, .times = 1});
  WorkerOptions options;
  options.imap.library.reply_timeout = 2s;
  auto w = Make(proxy.Address(), options);
  conc::Chan<WorkerTask> queue(0);
  conc::Chan<Completion> completions(4);
  std::thread run([&] { w->Run(scope_, queue).Ignore(); });
  queue.Send(WorkerTask{completions, "INBOX", {}, true, true, std::nullopt});
  // A worker that waits for ever is cut off by the end of its scope, so that
  // the test fails rather than hangs.
  const bool completed =
      conc::Select(conc::OnRecv(completions), conc::OnRecv(conc::After(120s))) == 0;
  scope_.Cancel();
  run.join();
  ASSERT_TRUE(completed) << "the task never ended";
  EXPECT_FALSE(log_.Contains("Task failed"));
  EXPECT_EQ(proxy.Broken(), 1);
  EXPECT_TRUE(log_.Contains("INF Connection error; retrying worker=0 mailbox=INBOX"));
  EXPECT_TRUE(log_.Contains("no reply from the server for 2s"));
  EXPECT_EQ(log_.Count("INF Connection established worker=0 attempts=1"), 2);
  EXPECT_TRUE(RoundTrip());
}

TEST_F(WorkerTest, KeepsOneRetryDelayAcrossThePassesOfATask) {
  other_->Append("INBOX", Msg(1));
  Proxy proxy(Dovecot::Shared().PlainPort());
  // Every connection breaks as soon as the message is fetched.
  proxy.SetRule({.trigger = "BODY.PEEK[]", .action = Proxy::kCut, .times = -1});
  std::vector<conc::Duration> delays;
  WorkerOptions options;
  options.onRerunDelay = [&](conc::Duration d) {
    delays.push_back(d);
    if (delays.size() == 4) scope_.Cancel();
  };
  auto w = Make(proxy.Address(), options);
  Completion done;
  EXPECT_THAT(Task(*w, "INBOX", false, true, &done), HasMessage("context canceled"));
  EXPECT_EQ(done.Failed, std::nullopt);  // connection failures are the worker's to rerun
  // The first break is retried at once, then ever later.
  EXPECT_THAT(delays, ElementsAre(20ms, 40ms, 80ms, 160ms));
  EXPECT_EQ(log_.Count("INF Connection error; retrying"), 5);
}

// A link that cuts every upload once the server has stored it: each pass
// records what the one before uploaded and uploads one more (files of more
// than a MiB go one per APPEND), so the task goes on at once after every
// break instead of waiting ever longer.
TEST_F(WorkerTest, APassThatRecordsSomethingStartsTheDelayAgain) {
  fs::create_directories(root_.path() + "/INBOX/cur");
  fs::create_directories(root_.path() + "/INBOX/new");
  for (int i = 1; i <= 3; ++i) {
    WriteFile(root_.path() + "/INBOX/new/1700000000." + std::to_string(i) + ".host",
              Msg(i, 1100000));
  }
  Proxy proxy(Dovecot::Shared().PlainPort());
  proxy.SetRule({.trigger = "Body of message", .action = Proxy::kCutReply, .times = -1});
  std::vector<conc::Duration> delays;
  WorkerOptions options;
  options.onRerunDelay = [&](conc::Duration d) { delays.push_back(d); };
  auto w = Make(proxy.Address(), options);
  ASSERT_THAT(Task(*w, "INBOX", true, false), IsOk());
  EXPECT_EQ(proxy.Broken(), 3);
  EXPECT_EQ(log_.Count("INF Connection error; retrying"), 3);
  EXPECT_THAT(delays, ::testing::IsEmpty());
  EXPECT_THAT(other_->Messages("INBOX"), SizeIs(3));
  EXPECT_TRUE(RoundTrip());
}

TEST_F(WorkerTest, RetriesConnectingWithoutLimit) {
  // Nothing listens on the port of a proxy that is gone; a refused login is
  // retried alike, unlike the listener's.
  std::string closed;
  {
    Proxy gone(Dovecot::Shared().PlainPort());
    closed = gone.Address();
  }
  for (const auto& [name, server, password] :
       {std::tuple{"unreachable", closed, Dovecot::Password()},
        std::tuple{"login refused", Dovecot::Shared().PlainAddress(), std::string("wrong")}}) {
    log_.Clear();
    config::Account a = Account(server);
    a.Password = password;
    WorkerOptions options;
    options.retryUnit = 5ms;
    Worker w(0, a, &repo_, log_.logger(), options);
    const conc::Scope scope = scope_.Child();
    std::thread stop([&] {
      Eventually([&] { return log_.Contains("attempt=4"); });
      scope.Cancel();
    });
    auto conn = w.connect(scope);
    stop.join();
    EXPECT_THAT(conn, HasMessage("context canceled")) << name;
    for (int i = 1; i <= 4; ++i) {
      EXPECT_TRUE(log_.Contains(
          "WRN Connect failed, retrying worker=0 attempt=" + std::to_string(i) + " error="))
          << name << " " << i;
    }
  }
}

TEST_F(WorkerTest, RefusesToRecreateTheFolderOfASynchronisedMailbox) {
  other_->AppendMany("INBOX", 0, 3);
  auto w = Make();
  ASSERT_THAT(Task(*w, "INBOX", true, true), IsOk());
  const std::string dir = root_.path() + "/INBOX";
  for (const std::string& gone : {dir + "/new", dir + "/cur", dir}) {
    SCOPED_TRACE(gone);
    const std::string keep = root_.path() + "/kept";
    fs::rename(dir, keep);  // as an unmounted disk or a moved tree would leave it
    if (gone != dir) {
      fs::rename(keep, dir);
      fs::rename(gone, keep);
    }
    Completion done;
    Error err = Task(*w, "INBOX", true, true, &done);
    EXPECT_THAT(err, ErrorIs(ErrFolderMissing));
    EXPECT_THAT(err, HasMessage(HasSubstr("failed to initialize maildir: " + gone +
                                          " is missing, but mailbox INBOX was synchronised")));
    EXPECT_EQ(done.Mailbox, "INBOX");
    EXPECT_EQ(done.Failed, (PendingWork{{}, true, true, std::nullopt}));  // all of it, later
    EXPECT_FALSE(fs::exists(gone));  // nothing made in its place
    EXPECT_THAT(other_->Messages("INBOX"), SizeIs(3));
    fs::rename(keep, gone);
  }
  EXPECT_TRUE(RoundTrip());
}

// The folder is looked at through the worker's Maildir Env: a folder that
// cannot be looked at is no missing folder, and nothing is made in its place.
TEST_F(WorkerTest, AFolderThatCannotBeLookedAtFailsTheTask) {
  other_->AppendMany("INBOX", 0, 2);
  ::vellmoor::testing::FaultEnv env;
  WorkerOptions options;
  options.maildirEnv = &env;
  auto w = Make(std::move(options));
  ASSERT_THAT(Task(*w, "INBOX", true, true), IsOk());
  const std::string cur = root_.path() + "/INBOX/cur";
  fs::rename(cur, root_.path() + "/kept");
  env.FailPath(maildir::Op::kStat, cur, EACCES);
  Error err = Task(*w, "INBOX", true, true);
  EXPECT_THAT(err, HasMessage(HasSubstr(
                       fmt::format("failed to initialize maildir: failed to stat {0}: stat {0}: "
                                   "permission denied",
                                   cur))));
  EXPECT_FALSE(Is(err, ErrFolderMissing));
  EXPECT_FALSE(fs::exists(cur));
  env.Clear();
  fs::rename(root_.path() + "/kept", cur);
  EXPECT_THAT(Task(*w, "INBOX", true, true), IsOk());
  EXPECT_TRUE(RoundTrip());
}

TEST_F(WorkerTest, MakesNoFolderForAMailboxThatExistsOnNeitherSide) {
  auto w = Make();
  // Local work for a folder removed (or half removed) after its event.
  for (const char* left : {"", "/new"}) {
    SCOPED_TRACE(left);
    fs::remove_all(root_.path() + "/Brief");
    if (*left != '\0') fs::create_directories(root_.path() + "/Brief" + left);
    Completion done;
    EXPECT_THAT(Task(*w, "Brief", true, false, &done), IsOk());
    EXPECT_EQ(done.Mailbox, "Brief");
    EXPECT_EQ(done.Failed, std::nullopt);
    EXPECT_TRUE(log_.Has(
        "INF Folder removed before its task ran, nothing to synchronise worker=0 mailbox=Brief"));
    EXPECT_FALSE(fs::exists(root_.path() + "/Brief/cur"));
  }
  // A remote scan of a mailbox deleted on the server before it ran.
  EXPECT_THAT(Task(*w, "Gone", true, true), HasMessage(HasSubstr("failed to select mailbox")));
  EXPECT_FALSE(fs::exists(root_.path() + "/Gone"));
  EXPECT_THAT(other_->Mailboxes(), ElementsAre("INBOX"));
  EXPECT_EQ(log_.Count("Connection established"), 1);
}

TEST_F(WorkerTest, OtherFailuresEndTheTaskAndReturnTheMailbox) {
  other_->Append("INBOX", Msg(1));
  // The server's UIDVALIDITY is not the one recorded.
  ASSERT_THAT(repo_.EnsureUIDValidity("INBOX", 1), IsOk());
  ASSERT_TRUE(fs::create_directories(root_.path() + "/INBOX/cur"));
  ASSERT_TRUE(fs::create_directories(root_.path() + "/INBOX/new"));
  config::Account a = Account(Dovecot::Shared().PlainAddress());
  a.PostSyncCmd = {"true"};
  Worker w(0, a, &repo_, log_.logger());
  Completion done;
  EXPECT_THAT(Task(w, "INBOX", false, true, &done), HasMessage(HasSubstr("sync failed: ")));
  EXPECT_EQ(done.Mailbox, "INBOX");
  EXPECT_EQ(done.Failed, (PendingWork{{}, false, true, std::nullopt}));
  EXPECT_FALSE(log_.Contains("Connection error"));
  EXPECT_FALSE(log_.Contains("ost-sync"));  // never after a failed synchronisation
}

// A task whose downloads fail for want of space: its local phase still sends
// a deletion to the server, and once there is space again the mailbox is
// synchronised again by itself, without another event.
TEST_F(WorkerTest, WorkFailedForWantOfSpaceIsDoneLaterWithoutAnotherEvent) {
  const UID deleted = other_->Append("INBOX", Msg(1));
  other_->Append("INBOX", Msg(2));
  ::vellmoor::testing::FaultEnv env;
  WorkerOptions options;
  options.maildirEnv = &env;
  auto w = Make(std::move(options));
  ASSERT_THAT(Task(*w, "INBOX", true, true), IsOk());
  for (const std::string& f : LocalFiles(root_.path(), "INBOX")) {
    if (f.find(",U=" + std::to_string(deleted) + ":") == std::string::npos) continue;
    for (const char* sub : {"/INBOX/new/", "/INBOX/cur/"}) fs::remove(root_.path() + sub + f);
  }
  other_->Append("INBOX", Msg(3));
  env.FailPath(maildir::Op::kLink, "", ENOSPC);

  conc::Chan<notify::RemoteEvent> remote(100);
  conc::Chan<watcher::LocalEvent> local(100);
  DispatcherOptions dispatcherOptions;
  dispatcherOptions.retryUnit = 50ms;
  Dispatcher d = NewDispatcher(remote, local, log_.logger(), {}, dispatcherOptions);
  // Both scans in one task: the remote one merged before the loop starts,
  // the local one the event that starts it.
  d.handleRemoteEvent({"INBOX", std::nullopt});
  std::thread dispatching([&] { d.Run(scope_).Ignore(); });
  std::thread working([&] { w->Run(scope_, d.WorkerQueue()).Ignore(); });
  local.Send({"INBOX", ""});

  EXPECT_TRUE(
      Eventually([&] { return log_.Count("ERR Task failed worker=0 mailbox=INBOX") >= 2; }));
  EXPECT_TRUE(
      log_.Has("INF Scheduled retry of failed work mailbox=INBOX delay=50ms absPaths=[] "
               "scanLocal=false scanRemote=true"));
  EXPECT_FALSE(other_->Messages("INBOX").contains(deleted));
  env.Clear();  // space again
  EXPECT_TRUE(Eventually([&] { return LocalFiles(root_.path(), "INBOX").size() == 2; }));
  scope_.Cancel();
  dispatching.join();
  working.join();
  EXPECT_TRUE(RoundTrip());
}

TEST_F(WorkerTest, RunEndsWithTheScopeOrTheClosedQueue) {
  auto w = Make();
  conc::Chan<WorkerTask> closed(0);
  closed.Close();
  EXPECT_THAT(w->Run(scope_, closed), ErrorIs(ErrTaskQueueClosed));

  const conc::Scope ended = scope_.Child();
  ended.Cancel();
  EXPECT_THAT(w->Run(ended, conc::Chan<WorkerTask>(0)), HasMessage("context canceled"));
  EXPECT_TRUE(log_.Has("INF Worker shutting down worker=0"));
  EXPECT_EQ(log_.Count("INF Worker starting worker=0"), 2);
}

TEST_F(WorkerTest, CancellationCutsOffASynchronisationInProgress) {
  other_->AppendMany("INBOX", 0, 3);
  Proxy proxy(Dovecot::Shared().PlainPort());
  // The server stops answering once the messages are fetched.
  proxy.SetRule({.trigger = "BODY.PEEK[]", .action = Proxy::kStall, .times = -1});
  auto w = Make(proxy.Address());
  conc::Chan<WorkerTask> queue(0);
  conc::Chan<Completion> completions(4);
  Error result;
  std::thread run([&] { result = w->Run(scope_, queue); });
  queue.Send(WorkerTask{completions, "INBOX", {}, false, true, std::nullopt});
  ASSERT_TRUE(Eventually([&] { return proxy.Broken() > 0; }));
  scope_.Cancel();  // only closing the connection ends the waiting fetch
  run.join();
  EXPECT_THAT(result, HasMessage("context canceled"));
  EXPECT_TRUE(log_.Has("ERR Task failed worker=0 mailbox=INBOX error=\"context canceled\""));
  EXPECT_FALSE(log_.Contains("Connection error"));
  // In this order: the completion given up (when it was), the task's
  // failure, the worker's own end.
  const std::vector<std::string> lines = log_.lines();
  auto at = [&](std::string_view prefix) {
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
    return it == lines.end() ? -1 : it - lines.begin();
  };
  const auto failed = at("ERR Task failed");
  const auto warned = at("WRN Workers cancelled before it could signal completion.");
  if (warned >= 0) {
    EXPECT_LT(warned, failed);
  }
  EXPECT_LT(failed, at("INF Worker shutting down"));
}

TEST_F(WorkerTest, CancellationEndsAConnectionAttempt) {
  // A server that drops packets: the dial would wait for its whole time limit.
  vellmoor::testing::SilentListener silent;
  WorkerOptions options;
  options.imap.library.dial_timeout = 1h;
  auto w = Make(silent.Address(), options);
  conc::Chan<WorkerTask> queue(0);
  conc::Chan<Completion> completions(4);
  Error result;
  std::thread run([&] { result = w->Run(scope_, queue); });
  queue.Send(WorkerTask{completions, "INBOX", {}, false, true, std::nullopt});
  ASSERT_TRUE(Eventually([&] { return log_.Contains("Connecting to IMAP server"); }));
  scope_.Cancel();
  run.join();
  EXPECT_THAT(result, HasMessage("context canceled"));
  EXPECT_TRUE(log_.Has("ERR Task failed worker=0 mailbox=INBOX error=\"context canceled\""));
  EXPECT_FALSE(log_.Contains("Connect failed"));  // a cancelled attempt is no failed one
}

// ---- The post-sync command ----

class PostSyncTest : public WorkerTest {
 protected:
  std::unique_ptr<Worker> WithCommand(std::vector<std::string> cmd, WorkerOptions options = {}) {
    config::Account a = Account(Dovecot::Shared().PlainAddress());
    a.PostSyncCmd = std::move(cmd);
    return std::make_unique<Worker>(0, a, &repo_, log_.logger(), std::move(options));
  }
  // Runs the command the way a task does, on a thread of its own, and waits
  // for it at most 30 s.
  bool Run(Worker& w, const conc::Scope& scope) {
    conc::Chan<conc::Unit> finished(1);
    std::thread t([&] {
      w.runPostSyncCmd(scope, "Box");
      finished.Send({});
    });
    const bool ended = conc::Select(conc::OnRecv(finished), conc::OnRecv(conc::After(30s))) == 0;
    if (!ended) scope_.Cancel();
    t.join();
    return ended;
  }
};

TEST_F(PostSyncTest, LogsEachOutcome) {
  struct Case {
    std::vector<std::string> cmd;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"sh", "-c", "echo out; echo err >&2"},
       {"INF Post-sync command completed worker=0 mailbox=Box",
        "DBG Post-sync command output worker=0 mailbox=Box output=\"out\\nerr\\n\""}},
      {{"sh", "-c", "echo oops; exit 3"},
       {"ERR post-sync-cmd returned an error worker=0 mailbox=Box exit_code=3 "
        "output=\"oops\\n\""}},
      {{"sh", "-c", "kill -9 $$"},
       {"ERR post-sync-cmd returned an error worker=0 mailbox=Box exit_code=-1 output=\"\""}},
      {{"/nonexistent/program"},
       {"ERR Failed to run post-sync-cmd worker=0 mailbox=Box error=\"start "
        "/nonexistent/program: no such file or directory\""}},
  };
  for (const Case& c : cases) {
    log_.Clear();
    auto w = WithCommand(c.cmd);
    ASSERT_TRUE(Run(*w, scope_));
    // The argument list holds spaces, so the log quotes it.
    const std::string cmd = log::FormatValue(c.cmd);
    std::vector<std::string> want = {"INF Running post-sync command worker=0 mailbox=Box cmd=" +
                                     (log::NeedsQuoting(cmd) ? text::Quote(cmd) : cmd)};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_THAT(log_.lines(), ::testing::ElementsAreArray(want)) << c.cmd.back();
  }
}

TEST_F(PostSyncTest, RunsInTheLocalPathWithPwdSet) {
  vellmoor::testing::ScopedEnv env("PWD", "/somewhere/else");
  for (const auto& [cmd, output] : {std::pair<std::vector<std::string>, std::string>{
                                        {"pwd", "-P"}, fs::canonical(root_.path()).string()},
                                    {{"printenv", "PWD"}, root_.path()}}) {
    log_.Clear();
    auto w = WithCommand(cmd);
    ASSERT_TRUE(Run(*w, scope_));
    EXPECT_TRUE(
        log_.Has("DBG Post-sync command output worker=0 mailbox=Box output=\"" + output + "\\n\""))
        << cmd[0];
  }
}

TEST_F(PostSyncTest, EndsWithTheCommandNotWithItsOutputAndKeepsLittleOfIt) {
  // A background child keeps the output open long after the command exited;
  // a command that writes 4 MB keeps only the two ends.
  WorkerOptions options;
  options.postSyncOutputKeep = 1000;
  const std::string pidfile = state_.Path("bg.pid");
  auto w = WithCommand(
      {"sh", "-c", "sleep 1000 & echo $! > \"$1\"; head -c 4000000 /dev/zero | tr '\\0' a", "sh",
       pidfile},
      options);
  ASSERT_TRUE(Run(*w, scope_));
  ASSERT_TRUE(log_.Contains("INF Post-sync command completed"));
  for (const std::string& line : log_.lines()) {
    if (!line.starts_with("DBG Post-sync command output")) continue;
    EXPECT_LT(line.size(), 2200u);
    EXPECT_THAT(line, HasSubstr("omitting 3998000 bytes"));
  }
  // The background sleep is the command's business; end it here.
  pid_t bg = 0;
  std::ifstream(pidfile) >> bg;
  ASSERT_GT(bg, 0);
  ::kill(bg, SIGKILL);
}

TEST_F(PostSyncTest, CancellationKillsTheWholeProcessGroup) {
  const std::string pidfile = state_.Path("bg.pid");
  auto w = WithCommand({"sh", "-c", "sleep 1000 & echo $! > \"$1\"; wait", "sh", pidfile});
  const conc::Scope scope = scope_.Child();
  std::thread stop([&] {
    Eventually([&] { return fs::exists(pidfile) && fs::file_size(pidfile) > 0; });
    scope.Cancel();
  });
  ASSERT_TRUE(Run(*w, scope));
  stop.join();
  EXPECT_TRUE(
      log_.Contains("ERR post-sync-cmd returned an error worker=0 mailbox=Box exit_code=-1"));
  pid_t bg = 0;
  std::ifstream(pidfile) >> bg;
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(Eventually([&] { return ::kill(bg, 0) != 0; }, 10s)) << "background child " << bg;

  // With the scope already ended nothing is started.
  log_.Clear();
  ASSERT_TRUE(Run(*w, scope));
  EXPECT_TRUE(
      log_.Has("ERR Failed to run post-sync-cmd worker=0 mailbox=Box error=\"context "
               "canceled\""));
}

}  // namespace
}  // namespace vellmoor::daemon::testing
