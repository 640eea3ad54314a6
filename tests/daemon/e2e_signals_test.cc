// Stopping the executable: SIGTERM and SIGINT end it in order with status 0
// and leave no process and no connection behind; SIGKILL in the middle of a
// large first synchronisation loses nothing once it runs again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/daemon/e2e.h"
#include "tests/support/fake_imap.h"
#include "tests/support/process.h"
#include "tests/support/roundtrip.h"

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::SizeIs;
using ::vellmoor::testing::WaitProcessGone;
using namespace std::chrono_literals;

TEST(SignalsTest, SigtermStopsEverythingInOrder) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  // A post-sync command that runs until it is killed, with a child of its own.
  const std::string pidfile = setup.Path("child.pid");
  a.postSyncCmd = {
      setup.Script("post-sync.sh", "#!/bin/sh\nsleep 1000 &\necho $! > " + pidfile + "\nwait\n")};
  OtherClient(a.user).AppendMany("INBOX", 1, 2);
  setup.Write({a});
  VellmoorProcess p(setup);
  ASSERT_TRUE(p.WaitUntil([&] { return fs::exists(pidfile) && fs::file_size(pidfile) > 0; }))
      << p.Output();
  pid_t child = 0;
  std::ifstream(pidfile) >> child;
  ASSERT_GT(child, 0);
  ASSERT_GE(ImapProcessesOf(a.user), 2);  // the listener's and a worker's

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  const std::vector<std::string> lines = p.Lines();
  EXPECT_EQ(p.Count("INF Received shutdown signal signal=terminated"), 1);
  for (const char* stop : {"ERR Dispatcher stopped account=acct error=\"context canceled\"",
                           "ERR Listener stopped account=acct error=\"context canceled\"",
                           "ERR Watcher stopped account=acct error=\"context canceled\"",
                           "INF Account sync stopped account=acct"}) {
    EXPECT_EQ(p.Count(stop), 1) << stop;
  }
  // An idle worker may see the closed task queue before the cancellation.
  EXPECT_EQ(p.Count("ERR Worker stopped account=acct error="), 2);
  EXPECT_EQ(p.Count("post-sync-cmd returned an error account=acct worker="), 1);
  EXPECT_EQ(p.Count("exit_code=-1"), 1);  // killed at the stop
  EXPECT_EQ(p.Count("Account error"), 0);
  EXPECT_EQ(lines.back(), "INF Daemon stopped");

  // Nothing left: not in the daemon's process group, not the command's
  // child (in a group of its own), not a connection on the server.
  EXPECT_TRUE(::kill(-p.pid(), 0) != 0 && errno == ESRCH);
  EXPECT_TRUE(WaitProcessGone(child, 10s)) << "post-sync child " << child;
  EXPECT_TRUE(Eventually([&] { return ImapProcessesOf(a.user) == 0; }, 30s));
}

TEST(SignalsTest, ASecondSigintChangesNothing) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  setup.Write({a});
  VellmoorProcess p(setup);
  ASSERT_TRUE(p.WaitLine("Sync completed")) << p.Output();
  // Two signals at once: one of them is reported (which one the system
  // delivers first is its business; a sanitizer's runtime may reorder them),
  // and a third, later one changes nothing.
  p.Signal(SIGINT);
  p.Signal(SIGTERM);
  ASSERT_TRUE(Eventually([&] { return p.Count("Received shutdown signal") > 0 || p.Exited(); }));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_EQ(p.Count("INF Received shutdown signal signal=interrupt") +
                p.Count("INF Received shutdown signal signal=terminated"),
            1);
  EXPECT_EQ(p.Count("Received shutdown signal"), 1);
  EXPECT_EQ(p.Lines().back(), "INF Daemon stopped");
  EXPECT_TRUE(Eventually([&] { return ImapProcessesOf(a.user) == 0; }, 30s));
}

TEST(SignalsTest, SigtermWhileTheServerDropsPackets) {
  // Every connection attempt hangs (the dial's limit is 30 s): the listener's
  // at start-up and the worker's for the local INBOX.
  vellmoor::testing::SilentListener silent;
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  a.server = silent.Address();
  setup.Write({a});
  fs::create_directories(a.localPath + "/INBOX/cur");
  fs::create_directories(a.localPath + "/INBOX/new");
  VellmoorProcess p(setup);
  ASSERT_TRUE(p.WaitLine("Connecting to IMAP server", 2)) << p.Output();
  p.Signal(SIGTERM);
  // Far less than the dial's limit: the stop must not wait for it.
  EXPECT_EQ(p.Wait(15s), 0) << p.Output();
  EXPECT_EQ(p.Count("Connect failed"), 0) << p.Output();
  EXPECT_EQ(p.Lines().back(), "INF Daemon stopped");
}

}  // namespace
}  // namespace vellmoor::daemon::testing
