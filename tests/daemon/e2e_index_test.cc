// The index mode followed by the daemon, through the executable: what -i
// records keeps the daemon from copying anything a second time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "tests/daemon/e2e.h"
#include "tests/support/roundtrip.h"

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lets the daemon complete `syncs` synchronisations and then two seconds in
// which nothing more is expected, and stops it.
void RunUntilQuiet(VellmoorProcess& p, int syncs) {
  ASSERT_TRUE(p.WaitUntil([&] { return p.Count("Sync completed") >= syncs; })) << p.Output();
  std::this_thread::sleep_for(2s);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
}

TEST(IndexThenDaemonTest, ARecreatedServerMailboxIsRemappedAndCopiesNothingTwice) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  OtherClient other(a.user);
  other.Create("Work");
  for (int i = 0; i < 6; ++i)
    other.Append("Work", Msg(i), i % 2 ? flags::FlagList{"\\Seen"} : flags::FlagList{});
  setup.Write({a});
  {
    VellmoorProcess first(setup);
    ASSERT_TRUE(first.WaitUntil([&] {
      return LocalFiles(a.localPath, "Work").size() == 6 && first.Count("Sync completed") >= 4 &&
             RoundTrips(setup, a, {"INBOX", "Work"});
    })) << first.Output();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0);
  }
  // The server's mailbox comes back from elsewhere, in another order, one
  // message missing, one new.
  ASSERT_THAT(Dovecot::Shared().Commands(a.user, {"DELETE Work", "CREATE Work"}),
              ::vellmoor::testing::IsOk());
  for (int i : {5, 3, 1, 0, 2, 9})
    other.Append("Work", Msg(i), i % 2 ? flags::FlagList{"\\Seen"} : flags::FlagList{});
  {
    VellmoorProcess index(setup, {"-i"});
    ASSERT_EQ(index.Wait(), 0) << index.Output();
    EXPECT_EQ(index.Count("INF UIDs remapped mailbox=Work remapped=5 indexed=0 local_deleted=0 "
                          "rows_dropped=0 unmatched_local=1 unmatched_remote=1"),
              1)
        << index.Output();
    // The one upload of the daemon below, announced.
    EXPECT_EQ(index.Count("WRN Files without a status row will be uploaded as new messages "
                          "account=acct count=1"),
              1)
        << index.Output();
  }
  VellmoorProcess second(setup);
  ASSERT_NO_FATAL_FAILURE(RunUntilQuiet(second, 4));
  // Message 4, gone from the server, goes back from its kept local copy;
  // message 9 comes down; the five others stay where they are.
  EXPECT_EQ(second.Count("mailbox=Work downloaded=1 uploaded=0"), 1) << second.Output();
  EXPECT_EQ(second.Count("mailbox=Work downloaded=0 uploaded=1"), 1) << second.Output();
  EXPECT_EQ(other.Messages("Work").size(), 7u);
  EXPECT_EQ(LocalFiles(a.localPath, "Work").size(), 7u);
}

TEST(IndexThenDaemonTest, ALostDatabaseIndexedAgainCopiesNothingTwice) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  OtherClient other(a.user);
  other.Create("Work");
  other.AppendMany("INBOX", 0, 20);
  other.AppendMany("Work", 100, 5);
  other.Append("INBOX", Msg(50), {"\\Seen", "\\Flagged"});
  setup.Write({a});
  {
    VellmoorProcess first(setup);
    ASSERT_TRUE(first.WaitUntil([&] {
      return LocalFiles(a.localPath, "INBOX").size() == 21 &&
             LocalFiles(a.localPath, "Work").size() == 5 && first.Count("Sync completed") >= 4 &&
             RoundTrips(setup, a, {"INBOX", "Work"});
    })) << first.Output();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0);
  }
  // The database is lost.
  for (const auto& e : fs::directory_iterator(setup.stateDir() + "/vellmoor")) {
    fs::remove(e.path());
  }
  {
    VellmoorProcess index(setup, {"-i"});
    ASSERT_EQ(index.Wait(), 0) << index.Output();
    EXPECT_EQ(index.Count("INF Account indexed account=acct identical=26 mismatched=0 missing=0"),
              1)
        << index.Output();
    EXPECT_EQ(index.Count("will be uploaded as new messages"), 0) << index.Output();
  }
  VellmoorProcess second(setup);
  ASSERT_NO_FATAL_FAILURE(RunUntilQuiet(second, 4));
  EXPECT_EQ(other.Messages("INBOX").size(), 21u);
  EXPECT_EQ(other.Messages("Work").size(), 5u);
  EXPECT_EQ(LocalFiles(a.localPath, "INBOX").size(), 21u);
  EXPECT_EQ(LocalFiles(a.localPath, "Work").size(), 5u);
  EXPECT_EQ(second.Count("uploading"), 0) << second.Output();
}

}  // namespace
}  // namespace vellmoor::daemon::testing
