// The executable while it runs: changes made on either side meanwhile, an
// ignored mailbox, the post-sync command, a tree removed and made again,
// accounts that cannot start next to one that runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/daemon/e2e.h"

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// The path of the local file of `uid` in `mailbox`.
std::string FileOf(const AccountConfig& a, const std::string& mailbox, UID uid) {
  for (const char* sub : {"/cur/", "/new/"}) {
    const std::string dir = a.localPath + "/" + mailbox + sub;
    for (const std::string& name : LocalFiles(a.localPath, mailbox)) {
      if (name.find(",U=" + std::to_string(uid) + ":") != std::string::npos &&
          fs::exists(dir + name)) {
        return dir + name;
      }
    }
  }
  return "";
}

flags::FlagList Sorted(flags::FlagList f) {
  std::sort(f.begin(), f.end());
  return f;
}

TEST(RunningTest, EachSideFollowsTheOther) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  OtherClient other(a.user);
  other.AppendMany("INBOX", 1, 3);  // UIDs 1 to 3
  setup.Write({a});
  VellmoorProcess p(setup);
  ASSERT_TRUE(p.WaitUntil([&] { return LocalFlags(a.localPath, "INBOX").size() == 3; }))
      << p.Output();

  // Another client appends, flags, expunges and creates a mailbox.
  const UID appended = other.Append("INBOX", Msg(4));
  other.Store("INBOX", 1, {"\\Seen", "\\Flagged"}, {});
  other.Expunge("INBOX", 2);
  other.Create("Later");
  other.Append("Later", Msg(5));
  ASSERT_TRUE(p.WaitUntil([&] {
    return LocalFlags(a.localPath, "INBOX") ==
               std::map<UID, std::string>{{1, "FS"}, {3, ""}, {appended, ""}} &&
           LocalFiles(a.localPath, "Later").size() == 1;
  })) << p.Output();

  // The user adds a file to new, marks one read in cur, removes one and makes
  // a mailbox.
  WriteFile(a.localPath + "/INBOX/new/1700000000.local", Msg(6));
  const std::string three = FileOf(a, "INBOX", 3);
  ASSERT_FALSE(three.empty());
  const std::string base = fs::path(three).filename().string();
  const std::string unique = base.substr(0, base.find(":2,"));
  fs::rename(three, a.localPath + "/INBOX/cur/" + unique + ":2,");  // seen by the reader
  fs::rename(a.localPath + "/INBOX/cur/" + unique + ":2,",
             a.localPath + "/INBOX/cur/" + unique + ":2,S");
  fs::remove(FileOf(a, "INBOX", appended));
  fs::create_directories(a.localPath + "/Made/new");
  fs::create_directories(a.localPath + "/Made/cur");
  WriteFile(a.localPath + "/Made/cur/1700000001.made:2,S", Msg(7));
  ASSERT_TRUE(p.WaitUntil([&] {
    auto inbox = other.Messages("INBOX");
    return inbox.size() == 3 && inbox.contains(3) && !inbox.contains(appended) &&
           Sorted(inbox[3].Flags) == flags::FlagList{"\\Seen"} &&
           other.Messages("Made").size() == 1;
  })) << p.Output();
  // The server's side can show an operation's effect before its status row
  // is written (an expunge, say): stop once all three sides agree.
  ASSERT_TRUE(p.WaitUntil([&] {
    return RoundTrips(setup, a, {"INBOX", "Later", "Made"});
  })) << p.Output();

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_TRUE(RoundTrips(setup, a, {"INBOX", "Later", "Made"}));
}

// The contents of the messages of `mailbox` on the server.
std::vector<std::string> ServerContents(OtherClient& other, const std::string& mailbox) {
  const conc::Scope scope = conc::Scope::Background();
  std::vector<std::string> out;
  auto s = other.client().SelectMailbox(scope, mailbox, std::nullopt);
  if (!s) return out;
  auto listed = s->Handle->ListMessages(scope);
  if (!listed) return out;
  for (const auto& [uid, m] : *listed) {
    auto whole = s->Handle->FetchMessage(scope, uid);
    if (whole && whole->Body) out.push_back(*whole->Body);
  }
  return out;
}

// Files written straight into new rather than delivered through tmp, each in
// a folder where nothing else happens: whatever part of a file the daemon
// uploaded while it was written, the server ends with the whole message once,
// within 15 s of the file's last write.
TEST(RunningTest, AFileWrittenInPlaceReachesTheServerWhole) {
  struct Writer {
    const char* mailbox;
    std::string message;
    std::size_t piece;                // bytes per write
    std::chrono::milliseconds pause;  // between two writes
  };
  const std::vector<Writer> writers = {
      // A writer that pauses for a second halfway.
      {"Paused", Msg(1, 2400), Msg(1, 2400).size() / 2 + 1, 1000ms},
      // A download that writes 3 MB in 64 KB pieces 40 ms apart.
      {"Pieces", Msg(2, 3 << 20), 64 << 10, 40ms},
  };
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  OtherClient other(a.user);
  for (const Writer& w : writers) other.Create(w.mailbox);
  setup.Write({a});
  VellmoorProcess p(setup);
  ASSERT_TRUE(p.WaitUntil([&] {
    return fs::exists(a.localPath + "/Paused/new") && fs::exists(a.localPath + "/Pieces/new") &&
           RoundTrips(setup, a, {"Paused", "Pieces"});
  })) << p.Output();

  std::vector<std::chrono::steady_clock::time_point> lastWrite(writers.size());
  {
    std::vector<std::jthread> running;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      running.emplace_back([&, i] {
        const Writer& w = writers[i];
        std::ofstream out(a.localPath + "/" + w.mailbox + "/new/1700000000.inplace",
                          std::ios::binary);
        for (std::size_t at = 0; at < w.message.size(); at += w.piece) {
          if (at > 0) std::this_thread::sleep_for(w.pause);
          out << w.message.substr(at, w.piece) << std::flush;
        }
        lastWrite[i] = std::chrono::steady_clock::now();
      });
    }
  }
  for (std::size_t i = 0; i < writers.size(); ++i) {
    SCOPED_TRACE(writers[i].mailbox);
    const auto left = lastWrite[i] + 15s - std::chrono::steady_clock::now();
    EXPECT_TRUE(p.WaitUntil(
        [&] {
          return ServerContents(other, writers[i].mailbox) == std::vector{writers[i].message};
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(left)))
        << ServerContents(other, writers[i].mailbox).size() << " messages\n"
        << p.Output();
  }
  ASSERT_TRUE(p.WaitUntil([&] {
    return RoundTrips(setup, a, {"Paused", "Pieces"});
  })) << p.Output();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
}

// A message delivered through tmp, which another client (a filter, a phone)
// moves to another mailbox, or deletes, as soon as it is on the server, while
// the daemon may still take the file for one being written: once the file has
// been left alone, the move or the deletion is honoured, and the message is
// never doubled. Neither mailbox is INBOX, which the daemon's listener asks
// about every few seconds anyway: the daemon looks at the server again by
// itself.
TEST(RunningTest, AMessageMovedOrDeletedAsSoonAsItIsDeliveredIsNotDoubled) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  OtherClient other(a.user);
  for (const char* m : {"Moved", "Deleted", "Archive"}) other.Create(m);
  setup.Write({a});
  VellmoorProcess p(setup);
  ASSERT_TRUE(p.WaitUntil([&] {
    return fs::exists(a.localPath + "/Moved/new") && fs::exists(a.localPath + "/Deleted/new") &&
           RoundTrips(setup, a, {"Moved", "Deleted", "Archive"});
  })) << p.Output();

  for (const char* m : {"Moved", "Deleted"}) {
    const std::string dir = a.localPath + "/" + m;
    WriteFile(dir + "/tmp/1700000000.filtered", Msg(1));
    fs::rename(dir + "/tmp/1700000000.filtered", dir + "/new/1700000000.filtered");
  }
  for (const char* m : {"Moved", "Deleted"}) {
    std::map<UID, imap::Message> there;
    ASSERT_TRUE(p.WaitUntil([&] { return !(there = other.Messages(m)).empty(); }, 10s))
        << p.Output();
    if (std::string(m) == "Moved") other.Append("Archive", Msg(1));
    other.Expunge(m, there.begin()->first);
  }
  EXPECT_TRUE(p.WaitUntil(
      [&] {
        return LocalFiles(a.localPath, "Moved").empty() &&
               LocalFiles(a.localPath, "Deleted").empty() &&
               LocalFiles(a.localPath, "Archive").size() == 1 &&
               RoundTrips(setup, a, {"Moved", "Deleted", "Archive"});
      },
      20s))
      << p.Output();
  EXPECT_THAT(ServerContents(other, "Moved"), ::testing::IsEmpty());
  EXPECT_THAT(ServerContents(other, "Deleted"), ::testing::IsEmpty());
  EXPECT_EQ(ServerContents(other, "Archive"), std::vector{Msg(1)});
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
}

// Once Dovecot has started INBOX's transaction log afresh under the daemon's
// listener, it no longer reports INBOX's changes, and a change in another
// mailbox right after one in INBOX makes it forget INBOX's for good: both
// still reach the tree.
TEST(RunningTest, ChangesAfterTheServerStartedInboxLogAfreshReachTheTree) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  a.user = Dovecot::Shared().NewUser(
      {"mail_index_log_rotate_min_size=1k", "mail_index_log_rotate_min_age=1s"});
  OtherClient other(a.user);
  other.AppendMany("INBOX", 1, 2);  // UIDs 1 and 2
  other.Create("Other");
  const UID in_other = other.Append("Other", Msg(3));
  setup.Write({a});
  VellmoorProcess p(setup);
  ASSERT_TRUE(p.WaitUntil([&] {
    return LocalFlags(a.localPath, "INBOX").size() == 2 &&
           LocalFlags(a.localPath, "Other").size() == 1;
  })) << p.Output();

  bool seen = false;
  ASSERT_TRUE(Dovecot::Shared().RotateInboxLog(a.user, [&] {
    seen = !seen;
    other.Store("INBOX", 1, seen ? flags::FlagList{"\\Seen"} : flags::FlagList{},
                seen ? flags::FlagList{} : flags::FlagList{"\\Seen"});
  }));
  // Once the tree shows the last of those changes, and no line about INBOX
  // came for a while, the daemon has done what they called for: no task of
  // INBOX left to pick up the change below.
  const std::string last = seen ? "S" : "";
  ASSERT_TRUE(p.WaitUntil([&] { return LocalFlags(a.localPath, "INBOX")[1] == last; }))
      << p.Output();
  int lines = -1;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.WaitUntil([&] {
    const int now = p.Count("mailbox=INBOX");
    if (now != lines) {
      lines = now;
      since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - since > std::chrono::seconds(2);
  })) << p.Output();

  other.Store("INBOX", 2, {"\\Flagged"}, {});
  other.Store("Other", in_other, {"\\Flagged"}, {});
  ASSERT_TRUE(p.WaitUntil([&] {
    return LocalFlags(a.localPath, "INBOX")[2] == "F" &&
           LocalFlags(a.localPath, "Other")[in_other] == "F";
  })) << p.Output();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
}

TEST(RunningTest, AnIgnoredMailboxStaysUntouchedOnBothSides) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  a.ignore = {"^Junk$"};
  OtherClient other(a.user);
  other.Create("Junk");
  other.AppendMany("Junk", 1, 2);
  fs::create_directories(a.localPath + "/Junk/cur");
  fs::create_directories(a.localPath + "/Junk/new");
  WriteFile(a.localPath + "/Junk/cur/1700000000.junk:2,S", Msg(10));
  setup.Write({a});
  VellmoorProcess p(setup, {"-v"});
  ASSERT_TRUE(p.WaitLine("Sync completed account=acct worker=")) << p.Output();

  // Changes on both sides of Junk while it runs, then one in INBOX: once that
  // has arrived, the dispatcher has seen Junk's events too.
  other.Append("Junk", Msg(11));
  WriteFile(a.localPath + "/Junk/new/1700000001.junk2", Msg(12));
  other.Append("INBOX", Msg(13));
  ASSERT_TRUE(p.WaitUntil([&] { return LocalFiles(a.localPath, "INBOX").size() == 1; }))
      << p.Output();
  ASSERT_TRUE(p.WaitLine("DBG Ignoring mailbox account=acct mailbox=Junk", 3)) << p.Output();

  EXPECT_THAT(other.Messages("Junk"), SizeIs(3));
  EXPECT_THAT(LocalFiles(a.localPath, "Junk"),
              ElementsAre("1700000000.junk:2,S", "1700000001.junk2"));
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_EQ(p.Count("mailbox=Junk scanLocal="), 0);  // no task for it, ever
  auto repo = setup.Repository(a);
  auto recorded = repo->GetUIDValidity("Junk");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_FALSE(recorded->has_value());
}

TEST(RunningTest, ThePostSyncCommandRunsAfterEachSynchronisation) {
  DaemonSetup setup;
  AccountConfig ok = setup.NewAccount("ok");
  const std::string runs = setup.Path("runs");
  ok.postSyncCmd = {
      setup.Script("post-sync.sh", "#!/bin/sh\necho \"$PWD $(pwd -P)\" >> " + runs + "\n")};
  AccountConfig failing = setup.NewAccount("failing");
  failing.postSyncCmd = {"sh", "-c", "echo broken; exit 3"};
  OtherClient(ok.user).AppendMany("INBOX", 1, 2);
  OtherClient(failing.user).AppendMany("INBOX", 1, 2);
  setup.Write({ok, failing});
  VellmoorProcess p(setup);
  ASSERT_TRUE(p.WaitUntil([&] {
    return LocalFiles(ok.localPath, "INBOX").size() == 2 &&
           LocalFiles(failing.localPath, "INBOX").size() == 2;
  })) << p.Output();
  // One command per successful synchronisation, in the account's tree.
  ASSERT_TRUE(p.WaitUntil([&] {
    return p.Count("Sync completed account=ok") > 0 &&
           p.Count("Sync completed account=failing") > 0 &&
           p.Count("Post-sync command completed account=ok") ==
               p.Count("Sync completed account=ok") &&
           p.Count("post-sync-cmd returned an error account=failing") ==
               p.Count("Sync completed account=failing");
  })) << p.Output();
  std::ifstream in(runs);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_THAT(lines, SizeIs(p.Count("Post-sync command completed account=ok")));
  for (const std::string& l : lines) {
    EXPECT_EQ(l, ok.localPath + " " + fs::canonical(ok.localPath).string());
  }
  EXPECT_GE(p.Count("ERR post-sync-cmd returned an error account=failing worker="), 1);
  EXPECT_GE(p.Count("mailbox=INBOX exit_code=3 output=\"broken\\n\""), 1);
  EXPECT_EQ(p.Count("Task failed"), 0);  // the command's failure is no task's

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_TRUE(RoundTrips(setup, failing, {"INBOX"}));
}

TEST(RunningTest, AFolderMadeAndRemovedWhileTheWorkerIsBusyIsMadeNowhere) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  a.maxConnections = 2;  // one worker, held by the command while the folder comes and goes
  a.postSyncCmd = {"sleep", "3"};
  OtherClient other(a.user);
  setup.Write({a});
  VellmoorProcess p(setup, {"-v"});
  ASSERT_TRUE(p.WaitLine("Running post-sync command")) << p.Output();
  fs::create_directories(a.localPath + "/Brief/cur");
  fs::create_directories(a.localPath + "/Brief/new");
  ASSERT_TRUE(p.WaitLine("Queued local scan account=acct mailbox=Brief")) << p.Output();
  fs::remove_all(a.localPath + "/Brief");
  ASSERT_TRUE(p.WaitLine("Folder removed before its task ran")) << p.Output();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_FALSE(fs::exists(a.localPath + "/Brief"));
  EXPECT_THAT(other.Mailboxes(), ElementsAre("INBOX"));
}

// The user empties the tree and then removes its root, makes it again and
// puts a message in it while the daemon runs: the new tree is watched, and
// the message reaches the server.
TEST(RunningTest, ATreeRemovedAndMadeAgainIsFollowed) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  OtherClient other(a.user);
  setup.Write({a});
  VellmoorProcess p(setup, {"-v"});
  // The start's local scan is over: only the watcher can tell of what follows.
  ASSERT_TRUE(p.WaitUntil([&] {
    return p.Count("scanLocal=true") >= 1 &&
           p.Count("Sync completed") == p.Count("Processing task");
  })) << p.Output();
  ASSERT_TRUE(fs::is_directory(a.localPath + "/INBOX/cur"));

  // The root is removed once the watcher has seen it empty (by the root's
  // own line: those of the directories in it start alike).
  auto rootChanges = [&] {
    return std::ranges::count(p.Lines(), "DBG Directory changed account=acct path=" + a.localPath);
  };
  const auto before = rootChanges();
  fs::remove_all(a.localPath + "/INBOX");
  ASSERT_TRUE(p.WaitUntil([&] { return rootChanges() > before; })) << p.Output();
  fs::remove(a.localPath);
  for (const char* sub : {"cur", "new", "tmp"}) {
    fs::create_directories(a.localPath + "/INBOX/" + sub);
  }
  WriteFile(a.localPath + "/INBOX/new/1700000000.local", Msg(1));
  ASSERT_TRUE(p.WaitUntil([&] { return other.Messages("INBOX").size() == 1; })) << p.Output();
  // The upload's row is written after its APPEND: stop once it is.
  ASSERT_TRUE(p.WaitUntil([&] { return RoundTrips(setup, a, {"INBOX"}); })) << p.Output();

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_TRUE(RoundTrips(setup, a, {"INBOX"}));
}

TEST(RunningTest, AnAccountThatCannotStartLeavesTheOthersRunning) {
  DaemonSetup setup;
  std::vector<AccountConfig> accounts;
  for (int version : {1, 2}) {
    AccountConfig old = setup.NewAccount("v" + std::to_string(version));
    auto repo = setup.Repository(old);
    ASSERT_FALSE(repo->SetSchemaVersion(version));
    ASSERT_FALSE(repo->Close());
    accounts.push_back(old);
  }
  AccountConfig good = setup.NewAccount("good");
  accounts.push_back(good);
  setup.Write(accounts);
  VellmoorProcess p(setup);
  for (const char* name : {"v1", "v2"}) {
    ASSERT_TRUE(p.WaitLine(std::string("ERR Account error account=") + name +
                           " error=\"status repository schema is out of date, use `vellmoor "
                           "-m` to migrate\""))
        << p.Output();
  }
  // The third account still follows its server.
  OtherClient(good.user).Append("INBOX", Msg(1));
  ASSERT_TRUE(p.WaitUntil([&] { return LocalFiles(good.localPath, "INBOX").size() == 1; }))
      << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 1) << p.Output();
  const std::vector<std::string> lines = p.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("ERR Daemon error error=\"account v"));
  EXPECT_THAT(lines.back(), HasSubstr("\\naccount v"));
}

TEST(RunningTest, ASecondDaemonOnTheSameAccountStopsAtOnce) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  setup.Write({a});
  VellmoorProcess first(setup);
  ASSERT_TRUE(first.WaitLine("Sync completed")) << first.Output();
  VellmoorProcess second(setup);
  EXPECT_EQ(second.Wait(), 1) << second.Output();
  EXPECT_EQ(second.Count("ERR Account error account=acct error=\"account acct is in use by "
                         "another vellmoor process (lock file "),
            1)
      << second.Output();
  // The first one goes on.
  OtherClient(a.user).Append("INBOX", Msg(1));
  ASSERT_TRUE(first.WaitUntil([&] { return LocalFiles(a.localPath, "INBOX").size() == 1; }))
      << first.Output();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Output();
}

}  // namespace
}  // namespace vellmoor::daemon::testing
