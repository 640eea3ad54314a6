// The executable's first start on an account: an empty tree with mail on the
// server, and an empty server with a tree full of mail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>

#include "tests/daemon/e2e.h"

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::SizeIs;

// Waits until every mailbox round-trips (a file or a server message is there
// before its row is written, and a stop cuts the operations in flight off),
// stops the daemon with SIGTERM and checks the round trip once more.
void StopAndCheck(VellmoorProcess& p, const DaemonSetup& setup, const AccountConfig& a,
                  const std::vector<std::string>& mailboxes) {
  EXPECT_TRUE(p.WaitUntil([&] { return RoundTrips(setup, a, mailboxes); })) << p.Output();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_TRUE(RoundTrips(setup, a, mailboxes));
}

TEST(StartupTest, AnEmptyTreeReceivesEveryServerMailbox) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("fresh");
  a.tls = true;  // with the test CA, through SSL_CERT_FILE
  {
    OtherClient other(a.user);
    other.Create("Work");
    other.Create("Work/Projects");
    other.AppendMany("INBOX", 0, 6);
    other.AppendMany("Work", 100, 3);
    other.AppendMany("Work/Projects", 200, 2);
    other.Append("INBOX", Msg(50), {"\\Seen", "\\Flagged"});
  }
  setup.Write({a});
  VellmoorProcess p(setup);
  ASSERT_TRUE(p.WaitUntil([&] {
    return LocalFiles(a.localPath, "INBOX").size() == 7 &&
           LocalFiles(a.localPath, "Work").size() == 3 &&
           LocalFiles(a.localPath, "Work/Projects").size() == 2;
  })) << p.Output();
  EXPECT_THAT(LocalFlags(a.localPath, "INBOX"), ::testing::Contains(::testing::Pair(7, "FS")));
  StopAndCheck(p, setup, a, {"INBOX", "Work", "Work/Projects"});
}

TEST(StartupTest, AnEmptyServerReceivesTheTree) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("local");
  for (std::string m : {"INBOX", "Notes", "Notes/2024"}) {
    for (const char* sub : {"/cur", "/new", "/tmp"})
      fs::create_directories(a.localPath + "/" + m + sub);
  }
  WriteFile(a.localPath + "/INBOX/cur/1.a:2,S", Msg(1));
  WriteFile(a.localPath + "/INBOX/new/2.b", Msg(2));
  WriteFile(a.localPath + "/Notes/cur/3.c:2,FS", Msg(3));
  WriteFile(a.localPath + "/Notes/2024/cur/4.d:2,", Msg(4));
  WriteFile(a.localPath + "/Notes/2024/cur/5.e:2,R", Msg(5));
  setup.Write({a});
  VellmoorProcess p(setup);
  OtherClient other(a.user);
  ASSERT_TRUE(p.WaitUntil([&] {
    return other.Messages("INBOX").size() == 2 && other.Messages("Notes").size() == 1 &&
           other.Messages("Notes/2024").size() == 2;
  })) << p.Output();
  EXPECT_THAT(other.Mailboxes(), ElementsAre("INBOX", "Notes", "Notes/2024"));
  const auto notes = other.Messages("Notes");
  ASSERT_THAT(notes, SizeIs(1));
  EXPECT_THAT(notes.begin()->second.Flags, ::testing::UnorderedElementsAre("\\Seen", "\\Flagged"));
  StopAndCheck(p, setup, a, {"INBOX", "Notes", "Notes/2024"});
}

// A session's soft limit of open descriptors (1024 on many systems) is far
// below what the watcher needs for a large tree (one per directory, three per
// mailbox): the program uses what the hard limit allows, or it would retry
// its set-up for ever without becoming ready.
TEST(StartupTest, ATreeWiderThanTheSoftDescriptorLimitIsWatched) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("wide");
  for (int i = 0; i < 300; ++i) fs::create_directories(a.localPath + "/d" + std::to_string(i));
  setup.Write({a});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1024) {
    GTEST_SKIP() << "the hard limit of descriptors is " << saved.rlim_max;
  }
  std::optional<VellmoorProcess> p;
  {
    // Inherited by the child: lowered only while it starts.
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    p.emplace(setup);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  EXPECT_TRUE(p->WaitLine("INF Watcher ready")) << p->Output();
  EXPECT_EQ(p->Count("Watcher setup failed"), 0) << p->Output();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Output();
}

}  // namespace
}  // namespace vellmoor::daemon::testing
