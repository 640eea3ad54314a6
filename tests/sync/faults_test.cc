// File-system failures in the middle of a synchronisation against Dovecot:
// one failing operation among several, and an undo that fails itself.
#include <atomic>
#include <cerrno>
#include <fstream>

#include "lib/base/path.h"
#include "src/sync/applier.h"
#include "tests/support/fault_env.h"
#include "tests/sync/fixture.h"

namespace vellmoor::sync::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::vellmoor::testing::FaultEnv;

const std::string kSeen(flags::kSeen);
const std::string kFlagged(flags::kFlagged);

// Each case: three server messages and three local files are to be carried
// over, one operation hits a failing file-system call; the others are done,
// the failure is counted, and a second synchronisation without the fault
// repairs everything.
TEST_F(SyncTest, OneFailingFileOperationAmongSeveral) {
  struct Case {
    std::string name;
    std::function<void(FaultEnv&, const std::string& dir)> fault;
    bool first_sync_local;   // whether the faulty synchronisation fails in the local phase
    std::string error_line;  // contains this
  };
  const Case cases[] = {
      {"download: the file cannot be stored",
       [](FaultEnv& env, const std::string&) { env.FailNth(maildir::Op::kLink, 2, EIO); }, false,
       "ERR Failed to download message"},
      {"upload: the file cannot be read",
       [](FaultEnv& env, const std::string& dir) {
         env.FailPath(maildir::Op::kOpen, dir + "/new/1700000001.l1", EIO);
       },
       true,
       "ERR Failed to upload message mailbox={mb} filename=1700000001.l1 error=\"failed to read "
       "local message {dir}/new/1700000001.l1: open {dir}/new/1700000001.l1: input/output "
       "error\""},
      {"local flag update: the rename fails",
       [](FaultEnv& env, const std::string&) { env.FailNth(maildir::Op::kRename, 1, EIO); }, false,
       "error=\"failed to update local flags for UID"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mb = "X" + std::to_string(++n);
    ASSERT_THAT(other_->CreateMailbox(scope_, mb), IsOk());
    std::vector<UID> old;
    for (int i = 0; i < 3; ++i) old.push_back(Append(Msg(i), {}, mb));
    ASSERT_THAT(Sync(true, true, {}, std::nullopt, mb), IsOk());
    for (UID uid : old) Store(uid, {kFlagged}, {}, mb);       // local flag updates
    for (int i = 0; i < 3; ++i) Append(Msg(10 + i), {}, mb);  // downloads
    for (int i = 0; i < 3; ++i) {
      Put(fmt::format("new/170000000{}.l{}", i, i), Msg(20 + i), mb);  // uploads
    }
    FaultEnv env;
    c.fault(env, Dir(mb));
    logs_.Clear();

    Error err = MakeSyncer(mb, &env).Sync(scope_, {}, true, true, std::nullopt);

    EXPECT_THAT(err, HasMessage(c.first_sync_local
                                    ? "failed to scan local: failed to sync local to remote: sync "
                                      "had 1 errors"
                                    : "failed to scan remote: sync had 1 errors"));
    const std::string want =
        fmt::format(fmt::runtime(c.error_line), fmt::arg("mb", mb), fmt::arg("dir", Dir(mb)));
    EXPECT_TRUE(logs_.Contains(want)) << want;

    ASSERT_THAT(Sync(true, true, {}, std::nullopt, mb), IsOk());
    EXPECT_THAT(Server(mb), SizeIs(9));
    EXPECT_TRUE(RoundTrip(mb));
  }
}

TEST_F(SyncTest, FailedUndoOfADownloadIsPartOfTheFailure) {
  const UID uid = Append(Msg(1), {kSeen});
  ExecSQL(repo_.databasePath(),
          "CREATE TRIGGER fail BEFORE INSERT ON messages "
          "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  FaultEnv env;
  env.FailPath(maildir::Op::kUnlink, Dir() + "/cur", EIO);

  Error err = MakeSyncer("INBOX", &env).Sync(scope_, {}, false, true, std::nullopt);

  EXPECT_THAT(err, HasMessage("failed to scan remote: sync had 1 errors"));
  const std::string file = FileOf(uid);  // left behind by the failed removal
  ASSERT_NE(file, "");
  EXPECT_TRUE(logs_.Contains(fmt::format(
      "ERR Failed to download message mailbox=INBOX uid={} error=\"failed to update status: "
      "failed to add message {}: injected failure; also failed to remove the downloaded file: "
      "remove {}/{}: input/output error\"",
      uid, uid, Dir(), file)));
}

// A remote phase that fails while its connection holds lets the local phase
// run, and a failure of that one is reported beside it; once the connection
// has closed, the synchronisation ends with the remote phase.
TEST_F(SyncTest, TheLocalPhaseRunsAfterAFailedRemotePhaseWhileTheConnectionHolds) {
  struct Case {
    std::string name;
    bool closeConnection;
    std::string error;
  };
  const Case cases[] = {
      {"both phases fail", false,
       "failed to scan remote: sync had 1 errors\n"
       "failed to scan local: failed to sync local to remote: sync had 1 errors"},
      {"the connection closes", true, "failed to scan remote: sync had 1 errors"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mb = "Y" + std::to_string(++n);
    ASSERT_THAT(other_->CreateMailbox(scope_, mb), IsOk());
    ASSERT_THAT(Sync(true, true, {}, std::nullopt, mb), IsOk());
    Append(Msg(1), {}, mb);                                        // its download fails
    const std::string file = Put("new/1700000000.y", Msg(2), mb);  // its upload fails
    FaultEnv env;
    env.FailPath(maildir::Op::kLink, Dir(mb), EIO);
    env.FailPath(maildir::Op::kOpen, file, EIO);
    if (c.closeConnection) {
      env.OnCall([&](const FaultEnv::Call& call) {
        if (call.op == maildir::Op::kLink) conn_->Close();
      });
    }
    logs_.Clear();

    const Syncer syncer = MakeSyncer(mb, &env);
    EXPECT_THAT(syncer.Sync(scope_, {}, true, true, std::nullopt), HasMessage(c.error));

    EXPECT_EQ(syncer.unfinished(), (Syncer::Phases{false, true, true}));
    EXPECT_EQ(logs_.Contains("Scanning local maildir"), !c.closeConnection);
    if (c.closeConnection) conn_ = Connect(logs_.logger());
    env.Clear();
    ASSERT_THAT(Sync(true, true, {}, std::nullopt, mb), IsOk());
    EXPECT_THAT(Server(mb), SizeIs(2));
    EXPECT_TRUE(RoundTrip(mb));
  }
}

// A message expunged on the server whose file is already gone, or goes while
// it is being removed, still loses its row and counts as deleted; were that a
// failure, every later remote scan would fail on it again and never store the
// new HIGHESTMODSEQ. A UID without a row is nothing to do and counts nothing.
TEST_F(SyncTest, LocalDeletionOfAFileAlreadyGone) {
  const UID gone = Append(Msg(1));
  const UID racing = Append(Msg(2));
  ASSERT_THAT(Sync(false, true), IsOk());
  std::filesystem::remove(Dir() + "/" + FileOf(gone));
  FaultEnv env;  // the file of `racing` vanishes between look-up and removal
  const std::string racingPath = Dir() + "/" + FileOf(racing);
  env.OnCall([&](const FaultEnv::Call& c) {
    if (c.op == maildir::Op::kUnlink && c.path == racingPath) std::filesystem::remove(c.path);
  });
  Expunge(gone);
  Expunge(racing);
  logs_.Clear();

  ASSERT_THAT(MakeSyncer("INBOX", &env).Sync(scope_, {}, false, true, std::nullopt), IsOk());

  for (UID uid : {gone, racing}) {
    EXPECT_TRUE(
        logs_.Has(fmt::format("DBG Local message file already deleted mailbox=INBOX uid={}", uid)));
  }
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=0 uploaded=0 "
                "flag_changes=0 deleted=2 errors=0"));
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_EQ(StoredModSeq(), ServerState().HighestModSeq);

  logs_.Clear();
  const Syncer s = MakeSyncer();
  auto a = newApplier(&s, scope_, nullptr);
  a->deleteLocal(racing);
  EXPECT_THAT(a->wait(), IsOk());
  EXPECT_TRUE(
      logs_.Has(fmt::format("DBG Message was already deleted. mailbox=INBOX uid={}", racing)));
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=0 uploaded=0 "
                "flag_changes=0 deleted=0 errors=0"));
}

// Another client expunges a message while the user's mail reader moves its
// file from new to cur: the move lands between the look-up of the file and its
// removal. The file is removed under its new name, not left without a row (to
// go back to the server as a new message). A file that moves at every attempt
// keeps its row, and the next synchronisation deletes it.
TEST_F(SyncTest, LocalDeletionFollowsAFileRenamedMeanwhile) {
  const UID read = Append(Msg(1));
  const UID restless = Append(Msg(2));
  ASSERT_THAT(Sync(false, true), IsOk());
  const std::string readFile = FileOf(read);  // new/<prefix>:2,
  const std::string restlessPrefix = maildir::ExtractUniquePrefix(FileOf(restless).substr(4));
  FaultEnv env;
  env.OnCall([&](const FaultEnv::Call& c) {
    if (c.op != maildir::Op::kUnlink) return;
    if (c.path == Dir() + "/" + readFile) {
      std::filesystem::rename(c.path, Dir() + "/cur/" + readFile.substr(4) + "S");
    } else if (path::Base(c.path).starts_with(restlessPrefix + ":2,")) {
      std::filesystem::rename(c.path, c.path + "P");
    }
  });
  Expunge(read);
  Expunge(restless);
  logs_.Clear();

  EXPECT_THAT(MakeSyncer("INBOX", &env).Sync(scope_, {}, false, true, std::nullopt),
              HasMessage("failed to scan remote: sync had 1 errors"));

  EXPECT_EQ(FileOf(read), "");
  EXPECT_FALSE(Rows().contains(read));
  EXPECT_EQ(FileOf(restless), "new/" + restlessPrefix + ":2,PPP");
  EXPECT_TRUE(Rows().contains(restless));
  EXPECT_TRUE(logs_.Contains(fmt::format(
      "ERR Failed to delete local message mailbox=INBOX uid={} error=\"failed to delete local "
      "message {}: file renamed 3 times while being removed (last found at {}/new/{}:2,PP)\"",
      restless, restless, Dir(), restlessPrefix)));

  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_THAT(Files(), IsEmpty());
  EXPECT_THAT(Server(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

// New files go to the server in few APPEND commands, each file recorded on
// its own: one written to while its batch was read is not recorded (its copy
// is deleted again) and goes with the next local scan, as it is then, also
// when nothing else in the folder changed.
TEST_F(SyncTest, UploadsGoInBatchesAndEachFileStandsAlone) {
  constexpr int kFiles = 100;
  for (int i = 0; i < kFiles; ++i) Put(fmt::format("new/1700000000.{:03}", i), Msg(i));
  const std::string changing = Dir() + "/new/1700000000.042";
  FaultEnv env;
  std::atomic<bool> done{false};
  env.OnCall([&](const FaultEnv::Call& c) {
    if (c.op == maildir::Op::kRead && c.path == changing && !done.exchange(true)) {
      std::ofstream(changing, std::ios::app) << "more\r\n";
    }
  });

  EXPECT_THAT(MakeSyncer("INBOX", &env).Sync(scope_, {}, true, false, std::nullopt), IsOk());
  EXPECT_TRUE(
      logs_.Has("INF File changed while it was uploaded; it is sent again once left alone "
                "mailbox=INBOX filename=1700000000.042"));
  EXPECT_LE(logs_.Count("DBG appending messages"), 3);
  EXPECT_THAT(Server(), SizeIs(kFiles - 1));

  ASSERT_THAT(Sync(true, false), IsOk());
  EXPECT_THAT(Server(), SizeIs(kFiles));
  EXPECT_TRUE(RoundTrip());
}

// A mail reader moves a message from new to cur (reading it) just while a
// server flag change looks for its file: the file is in one of the two
// whenever either is read, and the change reaches it.
TEST_F(SyncTest, ServerFlagChangeFindsAFileMovingFromNewToCur) {
  const UID uid = Append(Msg(1));
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::string recorded = FileOf(uid).substr(4);  // new/<prefix>:2,
  const std::string prefix = recorded.substr(0, recorded.find(":2,"));
  // A name that is not the recorded one, so that the look-up reads the folder.
  Rename("new/" + recorded, "new/" + prefix);
  Store(uid, {kFlagged}, {});

  FaultEnv env;
  std::atomic<bool> moved{false};
  env.OnCall([&](const FaultEnv::Call& c) {
    if (c.op == maildir::Op::kReadDir && c.path == Dir() + "/new" && !moved.exchange(true)) {
      std::filesystem::rename(Dir() + "/new/" + prefix, Dir() + "/cur/" + prefix + ":2,S");
    }
  });
  ASSERT_THAT(MakeSyncer("INBOX", &env).Sync(scope_, {}, false, true, std::nullopt), IsOk());

  EXPECT_TRUE(moved);
  EXPECT_EQ(FileOf(uid), "cur/" + prefix + ":2,FS");
  EXPECT_EQ(StoredModSeq(), ServerState().HighestModSeq);
}

}  // namespace
}  // namespace vellmoor::sync::testing
