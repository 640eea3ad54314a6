// The local scan after the daemon's own changes of the folder: it ends after
// reading the directories, without loading a row, and it never takes a user's
// change made beside the daemon's for one of them.
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "tests/support/fault_env.h"
#include "tests/sync/fixture.h"

namespace vellmoor::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using ::vellmoor::testing::FaultEnv;

const std::string kSeen(flags::kSeen);
const std::string kFlagged(flags::kFlagged);

constexpr char kFullLoad[] = "DBG Status messages loaded";
constexpr char kUnchanged[] = "DBG Local folder unchanged since its last scan";

class EchoTest : public SyncTest {
 protected:
  // Three messages downloaded and in agreement.
  void SetUp() override {
    SyncTest::SetUp();
    for (int i = 1; i <= 3; ++i) uids_.push_back(Append(Msg(i)));
    ASSERT_THAT(Sync(true, true), IsOk());
    logs_.Clear();
  }
  // The server's flag changes, carried into the folder by a remote scan.
  void ServerFlagsAll() {
    for (UID uid : uids_) Store(uid, {kFlagged}, {});
    ASSERT_THAT(Sync(false, true), IsOk());
  }
  std::vector<UID> uids_;
};

// Downloads, renames and deletions of the daemon's own: the watcher's scan
// after them reads the folder and stops.
TEST_F(EchoTest, OwnChangesLeaveNothingToScan) {
  const UID added = Append(Msg(4));
  ServerFlagsAll();
  Expunge(uids_[0]);
  ASSERT_THAT(Sync(false, true), IsOk());
  ASSERT_EQ(FileOf(uids_[0]), "");
  ASSERT_NE(FileOf(added), "");
  logs_.Clear();

  ASSERT_THAT(Sync(true, false), IsOk());
  EXPECT_TRUE(logs_.Contains(kUnchanged));
  EXPECT_FALSE(logs_.Contains(kFullLoad));
  // Also for a new run of the program: the print is recorded.
  ASSERT_THAT(Sync(true, false), IsOk());
  EXPECT_EQ(logs_.Count(kUnchanged), 2);
  EXPECT_TRUE(RoundTrip());
}

// A mail reader renames one file while the daemon renames another (both in
// the same instant, staged at the daemon's rename): the reader's change is
// seen and sent.
TEST_F(EchoTest, ReaderRenameBesideTheDaemonsIsSeen) {
  const std::string theirs = FileOf(uids_[2]);  // new/<prefix>:2,
  FaultEnv env;
  std::atomic<bool> done{false};
  env.OnCall([&](const FaultEnv::Call& c) {
    if (c.op == maildir::Op::kRename && !done.exchange(true)) {
      Rename(theirs, "cur/" + theirs.substr(4) + "S");
    }
  });
  Store(uids_[0], {kFlagged}, {});
  ASSERT_THAT(MakeSyncer("INBOX", &env).Sync(scope_, {}, false, true, std::nullopt), IsOk());
  ASSERT_TRUE(done);
  logs_.Clear();

  ASSERT_THAT(Sync(true, false), IsOk());
  EXPECT_TRUE(logs_.Contains(kFullLoad));
  EXPECT_THAT(Server()[uids_[2]].Flags, ElementsAre(kSeen));
  EXPECT_THAT(Server()[uids_[0]].Flags, ElementsAre(kFlagged));
  EXPECT_TRUE(RoundTrip());
}

// A file delivered while the scan reads the folder (after new was read, so
// the listing misses it): the print recorded is the listing's, so the next
// scan sees the file and uploads it.
TEST_F(EchoTest, FileAddedDuringTheScanIsUploadedNextTime) {
  Rename(FileOf(uids_[1]), "cur/" + FileOf(uids_[1]).substr(4) + "S");  // something to push
  FaultEnv env;
  std::atomic<int> reads{0};
  std::atomic<bool> done{false};
  env.OnCall([&](const FaultEnv::Call& c) {
    // The first read of cur is the look at the print, the second the listing's.
    if (c.op == maildir::Op::kReadDir && c.path == Dir() + "/cur" && ++reads == 2) {
      Put("new/1700000000.late", Msg(9));
      done = true;
    }
  });
  ASSERT_THAT(MakeSyncer("INBOX", &env).Sync(scope_, {}, true, false, std::nullopt), IsOk());
  ASSERT_TRUE(done);
  ASSERT_THAT(Server(), SizeIs(3));
  logs_.Clear();

  ASSERT_THAT(Sync(true, false), IsOk());
  EXPECT_FALSE(logs_.Contains(kUnchanged));
  EXPECT_THAT(Server(), SizeIs(4));
  EXPECT_TRUE(RoundTrip());
}

// A file a mail client rewrites under its own name (through tmp, as it
// writes any file) after the daemon's renames: the print cannot tell, and
// needs not, since a known message's content is never compared: a full scan
// of the same folder finds nothing to send either, and nothing is lost.
TEST_F(EchoTest, FileReplacedUnderItsNameIsWhatAFullScanSees) {
  ServerFlagsAll();
  const std::string name = FileOf(uids_[0]);
  const std::string tmp = Put("tmp/rewrite", Msg(7));
  std::filesystem::rename(tmp, Dir() + "/" + name);
  logs_.Clear();

  ASSERT_THAT(Sync(true, false), IsOk());
  EXPECT_TRUE(logs_.Contains(kUnchanged));
  ASSERT_THAT(repo_.SetFolderPrint("INBOX", std::nullopt), IsOk());
  logs_.Clear();
  ASSERT_THAT(Sync(true, false), IsOk());
  EXPECT_TRUE(logs_.Contains(kFullLoad));
  EXPECT_TRUE(logs_.Contains("No local changes to push"));
  EXPECT_THAT(Server(), SizeIs(3));
  EXPECT_EQ(FileOf(uids_[0]), name);
  EXPECT_THAT(Rows(), SizeIs(3));
}

// The program ended after a phase's renames and before it recorded the
// folder's print: the print recorded is the one before them, which the folder
// no longer has, and the next scan compares everything.
TEST_F(EchoTest, PrintNotMovedOnMeansAFullScan) {
  ASSERT_THAT(Sync(true, false), IsOk());  // the print is recorded
  auto before = repo_.GetFolderPrint("INBOX");
  ASSERT_THAT(before, ::testing::Optional(::testing::Ne(std::nullopt)));
  ServerFlagsAll();
  ASSERT_THAT(repo_.SetFolderPrint("INBOX", *before), IsOk());
  // A user's change beside them, which only a full scan finds.
  Rename(FileOf(uids_[1]), "cur/" + FileOf(uids_[1]).substr(4) + "S");
  logs_.Clear();

  ASSERT_THAT(Sync(true, false), IsOk());
  EXPECT_TRUE(logs_.Contains(kFullLoad));
  EXPECT_THAT(Server()[uids_[1]].Flags, UnorderedElementsAre(kSeen, kFlagged));
  EXPECT_TRUE(RoundTrip());
}

// A change of the daemon's own that fails part-way leaves the folder unknown:
// the next scan compares everything.
TEST_F(EchoTest, FailedRenameMeansAFullScan) {
  ASSERT_THAT(Sync(true, false), IsOk());
  FaultEnv env;
  env.FailNth(maildir::Op::kRename, 2, EIO);
  for (UID uid : uids_) Store(uid, {kFlagged}, {});
  EXPECT_THAT(MakeSyncer("INBOX", &env).Sync(scope_, {}, false, true, std::nullopt),
              HasMessage("failed to scan remote: sync had 1 errors"));
  EXPECT_EQ(repo_.GetFolderPrint("INBOX").value(), std::nullopt);
  logs_.Clear();

  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_TRUE(logs_.Contains(kFullLoad));
  EXPECT_TRUE(RoundTrip());
}

// Rows changed outside the scans that move the print on (the changed-file
// path; a local scan that fails part-way, after some of its operations were
// recorded): the print goes with them. A folder brought back to the printed
// state afterwards (the user flags a message, the flag is sent, the user
// clears it again) is compared, and the change goes to the server.
TEST_F(EchoTest, RowsChangedOutsideAScanForgetThePrint) {
  struct Case {
    const char* what;
    // Sends the flag of the file `flagged` (rel path) and leaves the folder
    // as it found it, but for that flag.
    std::function<void(const std::string& flagged)> send;
  };
  const Case cases[] = {
      {"changed-file path",
       [&](const std::string& flagged) {
         ASSERT_THAT(Sync(false, false, {Dir() + "/" + flagged}), IsOk());
       }},
      {"local scan failing part-way",
       [&](const std::string&) {
         const std::string unreadable = Put("new/1700000000.unreadable", Msg(8));
         FaultEnv env;
         env.FailPath(maildir::Op::kOpen, unreadable, EIO);
         EXPECT_THAT(MakeSyncer("INBOX", &env).Sync(scope_, {}, true, false, std::nullopt),
                     HasMessage(::testing::HasSubstr("sync had 1 errors")));
         std::filesystem::remove(unreadable);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_THAT(Sync(true, false), IsOk());  // the print is recorded
    const UID uid = uids_[&c - cases];
    const std::string rel = FileOf(uid);
    Rename(rel, rel + "F");
    c.send(rel + "F");
    ASSERT_THAT(Server()[uid].Flags, ElementsAre(kFlagged));
    Rename(rel + "F", rel);
    logs_.Clear();

    ASSERT_THAT(Sync(true, false), IsOk());
    EXPECT_TRUE(logs_.Contains(kFullLoad));
    EXPECT_THAT(Server()[uid].Flags, ::testing::IsEmpty());
    EXPECT_TRUE(RoundTrip());
  }
}

}  // namespace
}  // namespace vellmoor::sync::testing
