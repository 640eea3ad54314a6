// The IMAP server stopped and started again (same port, same data) while the
// daemon runs: the listener and the workers reconnect, and a change made
// after the restart arrives. A process of its own: every other test would
// lose the server meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/daemon/e2e.h"

namespace vellmoor::daemon::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServerRestartTest, ListenerAndWorkersReconnect) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  a.maxConnections = 2;  // one worker, which holds the connection that breaks
  OtherClient(a.user).AppendMany("INBOX", 1, 2);
  setup.Write({a});
  VellmoorProcess p(setup);
  ASSERT_TRUE(p.WaitUntil([&] { return LocalFiles(a.localPath, "INBOX").size() == 2; }))
      << p.Output();
  ASSERT_TRUE(p.WaitLine("Sync completed")) << p.Output();

  Dovecot::Shared().Stop();
  ASSERT_TRUE(p.WaitLine("WRN Connection lost, reconnecting account=acct")) << p.Output();
  ASSERT_TRUE(p.WaitLine("WRN Connect failed, retrying account=acct attempt=")) << p.Output();
  Dovecot::Shared().Start();

  // The listener lists every mailbox again; the worker that held a
  // connection finds it broken, connects again and runs its task again.
  ASSERT_TRUE(p.WaitLine("INF NOTIFY established. account=acct", 2, 120s)) << p.Output();
  OtherClient(a.user).Append("INBOX", Msg(3));
  ASSERT_TRUE(p.WaitUntil([&] { return LocalFiles(a.localPath, "INBOX").size() == 3; }, 120s))
      << p.Output();
  EXPECT_GE(p.Count("INF Connection error; retrying account=acct worker="), 1) << p.Output();
  EXPECT_GE(p.Count("INF Connection established account=acct worker="), 2) << p.Output();
  EXPECT_EQ(p.Count("Task failed"), 0) << p.Output();
  // The download's row is written after its file: stop once it is.
  ASSERT_TRUE(p.WaitUntil([&] { return RoundTrips(setup, a, {"INBOX"}); })) << p.Output();

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_TRUE(RoundTrips(setup, a, {"INBOX"}));
}

}  // namespace
}  // namespace vellmoor::daemon::testing
