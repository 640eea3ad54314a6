#include "src/watcher/watcher.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/watcher/fixture.h"

namespace vellmoor::watcher {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using testing::HasMessage;
using ::testing::IsEmpty;
using ::testing::Not;

// Archive holds Archive/2024; Inbox has no tmp; Plain is no mailbox but holds
// one, and a tmp of its own; Linked leads to Archive by a symbolic link.
TEST_F(WatcherTest, SetUpQueuesEveryMailboxNestedFirstAndWatchesAllButTmp) {
  MakeMailbox("Archive");
  MakeMailbox("Archive/2024");
  MakeMailbox("Inbox", /*tmp=*/false);
  MakeMailbox("Plain/Deep");
  fs::create_directories(Path("Plain/tmp"));
  fs::create_directory_symlink(Path("Archive"), Path("Linked"));
  Touch(Path("notes.txt"));
  const std::multiset<std::string> before = OpenDirs();

  Start();
  EXPECT_THAT(Next(4), ElementsAre(Scan("Archive/2024"), Scan("Archive"), Scan("Inbox"),
                                   Scan("Plain/Deep")));
  ASSERT_TRUE(WaitReady());
  EXPECT_EQ(log_.Count("INF Watcher ready"), 1);

  std::multiset<std::string> watched = before;
  const std::string root = fs::canonical(root_.path()).string();
  for (const char* rel :
       {"", "/Archive", "/Archive/cur", "/Archive/new", "/Archive/2024", "/Archive/2024/cur",
        "/Archive/2024/new", "/Inbox", "/Inbox/cur", "/Inbox/new", "/Plain", "/Plain/Deep",
        "/Plain/Deep/cur", "/Plain/Deep/new"}) {
    watched.insert(root + rel);
  }
  EXPECT_EQ(OpenDirs(), watched);
  EXPECT_TRUE(log_.Has("DBG Watching base directory"));
  EXPECT_TRUE(log_.Has("DBG Complete Maildir detected mailbox=Archive/2024"));
  EXPECT_EQ(log_.Count("path=Linked"), 0);

  Touch(Path("Archive/2024/new/m1"));
  EXPECT_THAT(Next(1), ElementsAre(Scan("Archive/2024")));

  EXPECT_THAT(Stop(), testing::ErrorIs(conc::ErrCanceled));
  EXPECT_TRUE(log_.Has("INF Watcher stopped"));
  EXPECT_EQ(log_.Count("Watcher setting up"), 1);
}

// A root holding cur and new (a Maildir++ tree's INBOX) is not a mailbox, at
// set-up or later; its cur and new are watched all the same.
TEST_F(WatcherTest, ARootThatIsAMaildirIsNoMailbox) {
  MakeMailbox(".");
  MakeMailbox("Sentinel");
  Start();
  EXPECT_THAT(Next(1), ElementsAre(Scan("Sentinel")));
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(log_.Has("ERR Found Maildir at root level, skipping path=" + root_.path()));

  Touch(Path("cur/1"));
  fs::rename(Path("cur/1"), Path("new/1"));
  EXPECT_THAT(EventsUntilNow(), IsEmpty());
  // Nor when the root's cur appears while its new exists.
  const int ignored = log_.Count("DBG Ignoring change in root-level Maildir");
  fs::remove_all(Path("cur"));
  fs::create_directory(Path("cur"));
  EXPECT_TRUE(testing::Eventually(
      [&] { return log_.Count("DBG Ignoring change in root-level Maildir") > ignored; }));
  EXPECT_THAT(EventsUntilNow(), IsEmpty());
  EXPECT_FALSE(log_.Contains("mailbox=."));
}

TEST_F(WatcherTest, EveryFileChangeInCurOrNewGivesAnEventForItsMailbox) {
  MakeMailbox("Work/Sub");
  MakeMailbox("Sentinel");
  Start();
  (void)Next(2);
  ASSERT_TRUE(WaitReady());
  for (const char* dir : {"cur", "new"}) {
    SCOPED_TRACE(dir);
    const std::string d = Path(std::string("Work/Sub/") + dir);
    Touch(d + "/m");
    std::vector<LocalEvent> added = EventsUntilNow();
    EXPECT_THAT(added, Not(IsEmpty()));
    EXPECT_THAT(added, Each(Scan("Work/Sub")));
    fs::rename(d + "/m", d + "/m:2,S");
    std::vector<LocalEvent> renamed = EventsUntilNow();
    EXPECT_THAT(renamed, Not(IsEmpty()));
    EXPECT_THAT(renamed, Each(Scan("Work/Sub")));
    fs::remove(d + "/m:2,S");
    std::vector<LocalEvent> removed = EventsUntilNow();
    EXPECT_THAT(removed, Not(IsEmpty()));
    EXPECT_THAT(removed, Each(Scan("Work/Sub")));
  }
  // The mailbox directory itself changing (a subfolder appearing, tmp in
  // use) is no change of the mailbox.
  Touch(Path("Work/Sub/tmp/t"));
  fs::create_directory(Path("Work/Sub/Empty"));
  EXPECT_THAT(EventsUntilNow(), IsEmpty());
}

// However a mailbox comes into being while the watcher runs, it is queued and
// then watched.
TEST_F(WatcherTest, AMailboxCreatedWhileRunningIsQueuedAndWatched) {
  MakeMailbox("Sentinel");
  TempDir elsewhere;
  Start();
  (void)Next(1);
  ASSERT_TRUE(WaitReady());

  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> mailboxes;
  };
  const std::vector<Case> cases = {
      {"mkdir -p X/cur X/new",
       [&] {
         fs::create_directories(Path("CurFirst/cur"));
         fs::create_directories(Path("CurFirst/new"));
       },
       {"CurFirst"}},
      {"mkdir -p X/new X/cur",
       [&] {
         fs::create_directories(Path("NewFirst/new"));
         fs::create_directories(Path("NewFirst/cur"));
       },
       {"NewFirst"}},
      {"cur first, new when the first change was seen",
       [&] {
         fs::create_directories(Path("Slow/cur"));
         EXPECT_THAT(EventsUntilNow(), IsEmpty());
         fs::create_directories(Path("Slow/new"));
       },
       {"Slow"}},
      {"nested in a new plain directory",
       [&] {
         fs::create_directories(Path("Plain/Inner/cur"));
         fs::create_directories(Path("Plain/Inner/new"));
       },
       {"Plain/Inner"}},
      {"a complete mailbox with a child moved in",
       [&] {
         fs::create_directories(elsewhere.Path("Moved/cur"));
         fs::create_directories(elsewhere.Path("Moved/new"));
         fs::create_directories(elsewhere.Path("Moved/Child/cur"));
         fs::create_directories(elsewhere.Path("Moved/Child/new"));
         Touch(elsewhere.Path("Moved/cur/old-message"));
         fs::rename(elsewhere.Path("Moved"), Path("Moved"));
       },
       {"Moved/Child", "Moved"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::vector<LocalEvent> got = EventsUntilNow();
    for (const std::string& m : c.mailboxes) EXPECT_THAT(got, Contains(Scan(m)));
    // Now watched: a delivery is seen.
    for (const std::string& m : c.mailboxes) {
      Touch(Path(m + "/new/delivered"));
      EXPECT_THAT(EventsUntilNow(), Contains(Scan(m)));
    }
  }
  EXPECT_TRUE(log_.Has("INF Queueing scan for new Maildir. mailbox=Slow"));
}

TEST_F(WatcherTest, ARemovedMailboxGivesNoEvent) {
  MakeMailbox("Gone");
  MakeMailbox("Sentinel");
  Start();
  (void)Next(2);
  ASSERT_TRUE(WaitReady());
  fs::remove_all(Path("Gone"));
  EXPECT_THAT(EventsUntilNow(), IsEmpty());
}

// The dispatcher is slow: the queue stays full while the tree changes, and
// every change is still reported once it reads again.
TEST_F(WatcherTest, NothingIsLostWhileTheQueueIsFull) {
  MakeMailbox("Busy");
  Start();
  (void)Next(1);
  ASSERT_TRUE(WaitReady());
  std::set<std::string> want = {"Busy"};
  for (int i = 0; i < 150; ++i) {
    const std::string name = "M" + std::to_string(i);
    MakeMailbox(name);
    want.insert(name);
    if (i % 10 == 0) Touch(Path("Busy/new/" + std::to_string(i)));
  }
  std::set<std::string> seen;
  while (seen != want) {
    Received<LocalEvent> r = RecvWithin(events_);
    ASSERT_TRUE(r.value) << seen.size() << " of " << want.size() << " mailboxes seen";
    seen.insert(r.value->Mailbox);
  }
}

// The root itself moved away: once the watcher has seen it go, nothing of the
// tree is watched and no parent of it is, so nothing would report its return.
// The watcher sets up again (and scans everything) once a root is back.
TEST_F(WatcherTest, ARootMovedAwayIsWatchedAgainOnceItIsBack) {
  const std::string away = root_.path() + ".away";
  struct Case {
    const char* name;
    std::function<void()> bringBack;
  };
  const std::vector<Case> cases = {
      {"moved back", [&] { fs::rename(away, root_.path()); }},
      {"replaced by a new tree",
       [&] {
         fs::create_directory(root_.path());
         MakeMailbox("A");
       }},
  };
  MakeMailbox("A");
  Options options;
  options.retryUnit = std::chrono::milliseconds(10);
  Start(options);
  EXPECT_THAT(Next(1), ElementsAre(Scan("A")));
  ASSERT_TRUE(WaitReady());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int gone = log_.Count("was deleted or moved away");
    fs::rename(root_.path(), away);
    ASSERT_TRUE(
        testing::Eventually([&] { return log_.Count("was deleted or moved away") > gone; }));
    c.bringBack();
    (void)Until(Scan("A"));  // the new set-up
    Touch(Path("A/new/after"));
    (void)Until(Scan("A"));
    fs::remove_all(away);
  }
  EXPECT_EQ(log_.Count("INF Watcher ready"), 1);
}

// The root emptied and then removed, as a user would do it: nothing is left
// to report its return either. The watcher sets up again once a new root
// holds a mailbox, and follows the mail put in it.
TEST_F(WatcherTest, ARootEmptiedRemovedAndMadeAgainIsWatchedAgain) {
  MakeMailbox("A");
  Options options;
  options.retryUnit = std::chrono::milliseconds(10);
  Start(options);
  EXPECT_THAT(Next(1), ElementsAre(Scan("A")));
  ASSERT_TRUE(WaitReady());

  // Removed only once the watcher has seen it empty: the line of the root
  // itself (those of the directories in it start alike).
  auto rootChanges = [&] {
    return std::ranges::count(log_.lines(), "DBG Directory changed path=" + root_.path());
  };
  fs::remove_all(Path("A"));
  ASSERT_TRUE(testing::Eventually([&] { return rootChanges() > 0; }));
  fs::remove(root_.path());
  ASSERT_TRUE(testing::Eventually([&] { return log_.Contains("was deleted or moved away"); }));

  fs::create_directory(root_.path());
  MakeMailbox("A");
  (void)Until(Scan("A"));  // the new set-up
  Touch(Path("A/new/mail"));
  (void)Until(Scan("A"));
  EXPECT_EQ(log_.Count("INF Watcher ready"), 1);
}

TEST_F(WatcherTest, AMissingRootEndsTheWatcherAtOnce) {
  fs::remove(root_.path());
  Start();
  thread_.join();
  const std::string root = root_.path();
  EXPECT_THAT(result_,
              HasMessage("failed to set up watcher: failed to process directories: "
                         "failed to watch directory " +
                         root + ": failed to open " + root + ": no such file or directory"));
  EXPECT_FALSE(IsReady());
  EXPECT_EQ(log_.Count("Watcher setting up"), 1);
  fs::create_directory(root_.path());  // for TempDir
}

TEST_F(WatcherTest, PathToMailbox) {
  Watcher w = New(root_.path() + "/", events_, log_.logger());
  struct Case {
    std::string path;
    std::string mailbox;
    bool logged;
  };
  const std::string r = root_.path();
  const std::vector<Case> cases = {
      {r + "/Work/Sub/cur/x", "Work/Sub", false},
      {r + "/INBOX/new/1:2,S", "INBOX", false},
      {r + "/cur/x", "", false},
      {r + "/A/B/x", "", true},
      {r + "/A/tmp/x", "", true},
      {r + "/A", "", false},
      {r + "-other/A/cur/x", "", false},
      {"/elsewhere/A/cur/x", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log_.Clear();
    EXPECT_EQ(w.pathToMailbox(c.path), c.mailbox);
    EXPECT_EQ(log_.Contains("DBG Bogus path in pathToMailbox rel_path="), c.logged);
  }
}

}  // namespace
}  // namespace vellmoor::watcher
