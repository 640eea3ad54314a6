// The remote scan against Dovecot: first synchronisation, incremental scans,
// the skip rule, the per-flag merge, and the failures that must leave the
// next synchronisation able to repair.
#include <atomic>

#include "tests/support/fault_env.h"
#include "tests/sync/fixture.h"

namespace vellmoor::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;

const std::string kSeen(flags::kSeen);
const std::string kFlagged(flags::kFlagged);
const std::string kAnswered(flags::kAnswered);
const std::string kDeleted(flags::kDeleted);

TEST_F(SyncTest, FirstSyncDownloadsEveryMessage) {
  const UID seen = Append(Msg(1), {kSeen, "$Label"});
  const UID flagged = Append(Msg(2), {kFlagged});
  const UID plain = Append(Msg(3, "\n"));  // bare line feeds reach Dovecot as CRLF
  const imap::SelectResult server = ServerState();

  ASSERT_THAT(Sync(false, true), IsOk());

  EXPECT_THAT(FileOf(seen),
              MatchesRegex("cur/[0-9]+\\.[0-9a-f]{8},U=" + std::to_string(seen) + ":2,S"));
  EXPECT_THAT(FileOf(flagged), MatchesRegex("new/.*,U=" + std::to_string(flagged) + ":2,F"));
  EXPECT_THAT(FileOf(plain), MatchesRegex("new/.*,U=" + std::to_string(plain) + ":2,"));
  auto rows = Rows();
  ASSERT_THAT(rows, SizeIs(3));
  EXPECT_THAT(rows[seen].Flags, ElementsAre(kSeen));  // the keyword is not kept
  EXPECT_EQ("cur/" + rows[seen].Filename, FileOf(seen));
  EXPECT_EQ(repo_.GetUIDValidity("INBOX").value(), server.UIDValidity);
  EXPECT_EQ(StoredModSeq(), server.HighestModSeq);
  EXPECT_TRUE(logs_.Has("INF Performing full remote scan mailbox=INBOX"));
  EXPECT_TRUE(logs_.Has("INF Loaded repository mailbox=INBOX remote=3 status=0"));
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=3 uploaded=0 "
                "flag_changes=0 deleted=0 errors=0"));
  EXPECT_TRUE(RoundTrip());
}

TEST_F(SyncTest, IncrementalScanTakesOnlyTheChanges) {
  const UID keep = Append(Msg(1), {kSeen});
  const UID flag = Append(Msg(2), {kSeen});
  const UID gone = Append(Msg(3));
  ASSERT_THAT(Sync(false, true), IsOk());
  const std::uint64_t before = StoredModSeq();

  const UID added = Append(Msg(4), {kAnswered});
  Store(flag, {kFlagged}, {kSeen});
  Expunge(gone);
  // Came and went between two synchronisations: reported vanished, never recorded.
  Expunge(Append(Msg(5)));
  logs_.Clear();
  ASSERT_THAT(Sync(false, true), IsOk());

  EXPECT_TRUE(logs_.Has(
      fmt::format("INF Processing incremental scan mailbox=INBOX lastModSeq={} highestModSeq={}",
                  before, ServerState().HighestModSeq)));
  EXPECT_TRUE(logs_.Has("DBG Fetched messages count=2"));  // the new and the flagged one
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=1 uploaded=0 "
                "flag_changes=1 deleted=1 errors=0"));
  // The vanished UIDs are matched against the rows first: no look-up for the
  // one that was never recorded.
  EXPECT_FALSE(logs_.Contains("Message was already deleted."));
  EXPECT_THAT(FileOf(flag), MatchesRegex("cur/.*:2,F"));  // stays in cur
  EXPECT_EQ(FileOf(gone), "");
  EXPECT_THAT(FileOf(added), MatchesRegex("new/.*:2,R"));
  EXPECT_NE(FileOf(keep), "");
  EXPECT_EQ(StoredModSeq(), ServerState().HighestModSeq);
  EXPECT_TRUE(RoundTrip());
}

TEST_F(SyncTest, UnchangedServerWritesNothing) {
  Append(Msg(1));
  ASSERT_THAT(Sync(false, true), IsOk());
  const std::uint64_t stored = StoredModSeq();
  const std::uint32_t validity = ServerState().UIDValidity;

  struct Case {
    const char* name;
    std::optional<imap::MailboxStatus> status;
    bool selects;
  };
  const Case cases[] = {
      {"matching status", imap::MailboxStatus{validity, stored}, false},
      {"no status", std::nullopt, true},
      {"other HIGHESTMODSEQ", imap::MailboxStatus{validity, stored + 1}, true},
      {"other UIDVALIDITY", imap::MailboxStatus{validity + 1, stored}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    const auto files = Files();
    ASSERT_THAT(Sync(false, true, {}, c.status), IsOk());
    // Asked with a SELECT, or on the selection the connection kept.
    EXPECT_EQ(
        logs_.Contains("DBG Selecting mailbox") || logs_.Contains("DBG Mailbox still selected"),
        c.selects);
    if (c.selects) {
      EXPECT_TRUE(logs_.Has(
          fmt::format("DBG No remote changes detected mailbox=INBOX highestModSeq={}", stored)));
    } else {
      EXPECT_TRUE(logs_.Has(
          fmt::format("INF Remote mailbox unchanged, skipping scan mailbox=INBOX mailbox=INBOX "
                      "highestModSeq={}",
                      stored)));
    }
    EXPECT_FALSE(logs_.Contains("Sync changes applied"));
    EXPECT_EQ(Files(), files);
    EXPECT_EQ(StoredModSeq(), stored);
  }
  EXPECT_TRUE(RoundTrip());
}

TEST_F(SyncTest, StoredModSeqZeroScansInFull) {
  Append(Msg(1));
  ASSERT_THAT(Sync(false, true), IsOk());
  ExecSQL(repo_.databasePath(), "UPDATE mailbox_state SET highestmodseq = 0");
  const imap::SelectResult server = ServerState();
  logs_.Clear();
  // A status equal to the stored values does not skip while nothing is stored.
  ASSERT_THAT(Sync(false, true, {}, imap::MailboxStatus{server.UIDValidity, 0}), IsOk());
  EXPECT_TRUE(logs_.Contains("No MODSEQ, not using QRESYNC"));
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=0 uploaded=0 "
                "flag_changes=0 deleted=0 errors=0"));
  EXPECT_EQ(StoredModSeq(), server.HighestModSeq);
  EXPECT_TRUE(RoundTrip());
}

TEST_F(SyncTest, LocalAndServerFlagChangesOfOneMessageBothSurvive) {
  const UID uid = Append(Msg(1));
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::string file = FileOf(uid);  // new/<prefix>:2,
  Rename(file, file + "F");              // the user flags it
  Store(uid, {kSeen}, {});               // another client reads it

  ASSERT_THAT(Sync(true, true), IsOk());  // remote phase, then local phase

  EXPECT_EQ(FileOf(uid), file + "FS");
  auto server = Server();
  EXPECT_THAT(server[uid].Flags, ::testing::UnorderedElementsAre(kSeen, kFlagged));
  EXPECT_THAT(Rows()[uid].Flags, ElementsAre(kFlagged, kSeen));
  EXPECT_TRUE(RoundTrip());
}

// A mail client marks a message passed (P) and another program gives it a
// keyword letter; then another client flags it on the server. Those letters
// never reach the server, so the rename for the flag must keep them.
TEST_F(SyncTest, ServerFlagChangeKeepsTheFilesOtherLetters) {
  const UID uid = Append(Msg(1), {kSeen});
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::string file = FileOf(uid);  // cur/<prefix>:2,S
  const std::string prefix = file.substr(0, file.find(":2,"));
  Rename(file, prefix + ":2,PSa");
  Store(uid, {kFlagged}, {});

  ASSERT_THAT(Sync(true, true), IsOk());

  EXPECT_EQ(FileOf(uid), prefix + ":2,FPSa");
  EXPECT_TRUE(RoundTrip());
}

// The local phase runs all the same: the file deleted meanwhile is deleted on
// the server in the same synchronisation.
TEST_F(SyncTest, FailedDownloadKeepsModSeqButNotTheLocalPhaseBack) {
  std::vector<UID> old;
  for (int i = 1; i <= 6; ++i) old.push_back(Append(Msg(i)));
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::uint64_t before = StoredModSeq();
  std::vector<UID> added;
  for (int i = 7; i <= 12; ++i) added.push_back(Append(Msg(i)));
  std::filesystem::remove(Dir() + "/" + FileOf(old[0]));
  // The status write of one download fails.
  ExecSQL(repo_.databasePath(),
          fmt::format("CREATE TRIGGER fail BEFORE INSERT ON messages WHEN NEW.uid = {} "
                      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
                      added[2]));
  logs_.Clear();

  const Syncer syncer = MakeSyncer();
  Error err = syncer.Sync(scope_, {}, true, true, std::nullopt);
  EXPECT_THAT(err, HasMessage("failed to scan remote: sync had 1 errors"));
  EXPECT_EQ(syncer.unfinished(), (Syncer::Phases{false, true, false}));
  EXPECT_TRUE(logs_.Contains(fmt::format(
      "ERR Failed to download message mailbox=INBOX uid={} error=\"failed to update status: "
      "failed to add message {}: injected failure\"",
      added[2], added[2])));
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=5 uploaded=0 "
                "flag_changes=0 deleted=0 errors=1"));
  EXPECT_TRUE(logs_.Has("INF Remote scan failed, scanning local all the same mailbox=INBOX"));
  EXPECT_FALSE(Server().contains(old[0]));
  EXPECT_EQ(StoredModSeq(), before);
  // The file stored for it was removed again: no copy for the local scan to upload.
  EXPECT_EQ(FileOf(added[2]), "");
  EXPECT_THAT(Files(), SizeIs(10));
  EXPECT_THAT(Server(), SizeIs(11));

  ExecSQL(repo_.databasePath(), "DROP TRIGGER fail");
  logs_.Clear();
  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=1 uploaded=0 "
                "flag_changes=0 deleted=0 errors=0"));
  EXPECT_EQ(StoredModSeq(), ServerState().HighestModSeq);
  EXPECT_THAT(Server(), SizeIs(11));
  EXPECT_TRUE(RoundTrip());
}

// A download whose row cannot be written and whose file cannot be removed
// again leaves the file to its note: the local scan of the same
// synchronisation must not take it for a new local message.
TEST_F(SyncTest, FileOfAnUnrecordedDownloadIsNotUploadedByTheSameSync) {
  Append(Msg(1));
  ASSERT_THAT(Sync(true, true), IsOk());
  const UID fresh = Append(Msg(2));
  ExecSQL(repo_.databasePath(),
          fmt::format("CREATE TRIGGER fail BEFORE INSERT ON messages WHEN NEW.uid = {} "
                      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
                      fresh));
  ::vellmoor::testing::FaultEnv env;
  env.FailPath(maildir::Op::kUnlink, Dir() + "/new", EIO);

  Error err = MakeSyncer("INBOX", &env).Sync(scope_, {}, true, true, std::nullopt);

  EXPECT_THAT(err, HasMessage("failed to scan remote: sync had 1 errors"));
  EXPECT_NE(FileOf(fresh), "");
  EXPECT_THAT(Server(), SizeIs(2));
  ExecSQL(repo_.databasePath(), "DROP TRIGGER fail");
  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_THAT(Files(), SizeIs(2));
  EXPECT_THAT(Server(), SizeIs(2));
  EXPECT_TRUE(RoundTrip());
}

// A scan cut off (a shutdown) after its listing, when its last downloads are
// noted but not yet started: they are left to their notes, which the next
// start forgets, so the stored HIGHESTMODSEQ must stay where it was for the
// next incremental scan to list those messages again.
TEST_F(SyncTest, ScanCutOffAfterItsListingLeavesTheRestToTheNextScan) {
  constexpr int kNew = 100;
  Append(Msg(0));
  ASSERT_THAT(Sync(false, true), IsOk());
  const std::uint64_t before = StoredModSeq();
  for (int i = 1; i <= kNew; ++i) Append(Msg(i));
  ::vellmoor::testing::FaultEnv env;
  const conc::Scope scope = conc::Scope::Background().Child();
  std::atomic<int> named{0};
  // Each download's file is named as it is noted; the last name is given
  // after the scan has queued everything, while the last batch is noted.
  env.OnCall([&](const ::vellmoor::testing::FaultEnv::Call& c) {
    if (c.op == maildir::Op::kRandom && ++named == kNew) scope.Cancel();
  });
  logs_.Clear();

  Error err = MakeSyncer("INBOX", &env).Sync(scope, {}, false, true, std::nullopt);

  EXPECT_THAT(err, ErrorIs(conc::ErrCanceled));
  EXPECT_EQ(StoredModSeq(), before);
  EXPECT_LT(Files().size(), static_cast<std::size_t>(kNew + 1));
  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_THAT(Files(), SizeIs(kNew + 1));
  EXPECT_TRUE(RoundTrip());
}

// A server flag change for a message whose file was deleted locally (or
// whose remote deletion was cut short between STORE and EXPUNGE) leaves the
// row to the local phase, which deletes the message on the server: failing
// the remote scan would keep every task with both phases from reaching it.
// The HIGHESTMODSEQ stays short of the change, in case the file only escaped
// the look-up: the next remote scan sees it again.
TEST_F(SyncTest, FlagChangeForALocallyDeletedFileLeavesItToTheLocalPhase) {
  const UID uid = Append(Msg(1));
  const UID kept = Append(Msg(2));
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::uint64_t before = StoredModSeq();
  std::filesystem::remove(Dir() + "/" + FileOf(uid));
  Store(uid, {std::string(kDeleted)}, {});
  Store(kept, {kFlagged}, {});

  // The remote phase alone succeeds and keeps the row.
  ASSERT_THAT(Sync(false, true), IsOk());
  EXPECT_TRUE(Rows().contains(uid));
  EXPECT_THAT(Rows()[kept].Flags, ElementsAre(kFlagged));
  EXPECT_EQ(StoredModSeq(), before);
  EXPECT_TRUE(logs_.Has("INF Server changes kept for the next scan mailbox=INBOX count=1"));

  // A change after it, and both phases in one task: deleted on the server.
  Store(uid, {kSeen}, {});
  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_THAT(Server(), SizeIs(1));
  EXPECT_TRUE(RoundTrip());
}

TEST_F(SyncTest, FlagChangeForAFileOfAFolderThatLostCurFails) {
  const UID uid = Append(Msg(1), {kSeen});
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::uint64_t before = StoredModSeq();
  Store(uid, {kFlagged}, {});
  // Gone after the folder was checked (an unmounted disk): no deletion.
  Syncer syncer = MakeSyncer("INBOX");
  std::filesystem::remove_all(Dir() + "/cur");

  EXPECT_THAT(syncer.Sync(scope_, {}, false, true, std::nullopt),
              HasMessage("failed to scan remote: sync had 1 errors"));
  EXPECT_TRUE(logs_.Contains("ERR Failed to update local flags mailbox=INBOX uid=" +
                             std::to_string(uid) + " error=\"failed to resolve absolute path"));
  EXPECT_EQ(StoredModSeq(), before);
  EXPECT_TRUE(Rows().contains(uid));
}

TEST_F(SyncTest, ChangedUIDValidityFailsEveryScanAndTouchesNothing) {
  ASSERT_THAT(other_->CreateMailbox(scope_, "Work"), IsOk());
  const UID uid = Append(Msg(1), {}, "Work");
  ASSERT_THAT(Sync(true, true, {}, std::nullopt, "Work"), IsOk());
  const auto files = Files("Work");
  const auto rows = Rows("Work");
  const std::uint32_t old_validity = repo_.GetUIDValidity("Work").value().value();

  Doveadm(user_, {"mailbox", "delete", "Work"});
  Doveadm(user_, {"mailbox", "create", "Work"});
  Append(Msg(2), {}, "Work");
  const std::uint32_t new_validity = ServerState("Work").UIDValidity;
  ASSERT_NE(new_validity, old_validity);
  Put("cur/1700000000.local:2,S", Msg(3), "Work");  // a local change the scan would push

  const std::string mismatch = fmt::format(
      "UIDValidity validation failed: UIDValidity mismatch for mailbox Work: server "
      "has {} but database has {}",
      new_validity, old_validity);
  // The remote scan learns of it from the status the listener saw (the
  // connection's own view of a mailbox it selected a moment ago may not have
  // followed the mailbox's deletion), or from its SELECT.
  const imap::MailboxStatus listed{new_validity, ServerState("Work").HighestModSeq};
  struct Case {
    bool local, remote;
    std::optional<imap::MailboxStatus> status;
    std::string want;
  };
  const Case cases[] = {
      {false, true, listed, "failed to scan remote: " + mismatch},
      {true, false, std::nullopt,
       "failed to scan local: failed to sync local to remote: " + mismatch},
  };
  for (const Case& c : cases) {
    Error err = Sync(c.local, c.remote, {}, c.status, "Work");
    EXPECT_THAT(err, HasMessage(c.want));
    const auto* m = As<status::UIDValidityMismatchError>(err);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Stored, old_validity);
    EXPECT_EQ(m->Server, new_validity);
  }
  auto now = Files("Work");
  now.erase(std::remove(now.begin(), now.end(), "cur/1700000000.local:2,S"), now.end());
  EXPECT_EQ(now, files);
  EXPECT_EQ(Rows("Work").size(), rows.size());
  EXPECT_EQ(Rows("Work").count(uid), 1u);
  EXPECT_THAT(Server("Work"), SizeIs(1));
  EXPECT_EQ(repo_.GetUIDValidity("Work").value().value(), old_validity);
}

TEST_F(SyncTest, EmptyTaskTouchesNothing) {
  Append(Msg(1));
  ASSERT_THAT(Sync(false, false), IsOk());
  EXPECT_THAT(logs_.lines(),
              ElementsAre("INF Starting sync mailbox=INBOX mailbox=INBOX scanLocal=false "
                          "scanRemote=false",
                          "INF Sync completed mailbox=INBOX mailbox=INBOX"));
  EXPECT_THAT(Files(), IsEmpty());
}

}  // namespace
}  // namespace vellmoor::sync::testing
