// The local scan against Dovecot: uploads, flag changes, deletions, mailbox
// creation, and the folder states that must never read as deletions.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/sync/fixture.h"

namespace vellmoor::sync::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// Held as std::string so they can go into FlagList initialisers and be compared with the flags
// that Server() and Rows() return.
const std::string kSeen(flags::kSeen);
const std::string kFlagged(flags::kFlagged);
const std::string kDeleted(flags::kDeleted);

// Three name forms that all upload under their own names: flags come only from the letters after
// ":2,", so "FS" gives Flagged and Seen, while a name without ":2," and one with only ",S=123"
// before an empty ":2," both give no flags.
TEST_F(SyncTest, NewFilesAreUploadedUnderTheirOwnNames) {
  struct File {
    std::string rel;
    std::string content;
    flags::FlagList flags;
  };
  const File files[] = {
      {"cur/1700000000.a1.host:2,FS", Msg(1, "\n"), {kFlagged, kSeen}},  // bare LF
      {"new/1700000001.b2.host", Msg(2), {}},                            // no ":2," at all
      {"new/1700000002.c3,S=123:2,", Msg(3), {}},
  };
  // Only local files exist before the sync; the server mailbox starts empty.
  for (const File& f : files) Put(f.rel, f.content);

  ASSERT_THAT(Sync(true, false), IsOk());

  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=0 uploaded=3 "
                "flag_changes=0 deleted=0 errors=0"));
  auto server = Server();
  auto rows = Rows();
  ASSERT_THAT(rows, SizeIs(3));
  for (const File& f : files) {
    SCOPED_TRACE(f.rel);
    // "cur/" and "new/" are both four characters, so "new/1700000001.b2.host" becomes
    // "1700000001.b2.host", the name the row must hold.
    const std::string name = f.rel.substr(4);
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const auto& r) { return r.second.Filename == name; });
    ASSERT_NE(row, rows.end());  // the file's own name, no ",U=" added
    // The server's flag order is not assumed, hence the unordered match.
    EXPECT_THAT(server[row->first].Flags, ::testing::UnorderedElementsAreArray(f.flags));
    // The logged size is the local file's byte count: the bare-LF message is reported at its LF
    // length.
    EXPECT_TRUE(logs_.Has(fmt::format("DBG Uploaded message mailbox=INBOX uid={} size={}",
                                      row->first, f.content.size())));
  }
  // Files() is sorted, so the expected order is the cur entry, then the two new entries by name;
  // an equal list means no file was renamed by the upload.
  EXPECT_EQ(Files(), (std::vector<std::string>{files[0].rel, files[1].rel, files[2].rel}));
  EXPECT_TRUE(RoundTrip());
}

// Several new files go in one APPEND command, which a server refuses as a
// whole when it will not take one of them (here Dovecot, an empty message,
// left alone long enough not to be taken for one still being written): the
// file it refuses fails alone, and the others are uploaded.
TEST_F(SyncTest, FileTheServerRefusesFailsAlone) {
  for (int i = 0; i < 5; ++i) Put(fmt::format("new/1700000000.{}", i), Msg(i));
  // Aged past the still-being-written window so the local scan does not skip it, and the server's
  // refusal is what gets tested.
  Modified(Put("new/1700000000.empty", ""), kLeftAlone);

  // One refused file makes the whole sync fail with one error counted, yet the other five still go
  // through, as the next checks show.
  EXPECT_THAT(Sync(true, false),
              HasMessage("failed to scan local: failed to sync local to remote: sync had 1 errors"));

  EXPECT_THAT(Server(), SizeIs(5));
  EXPECT_THAT(Rows(), SizeIs(5));
  EXPECT_EQ(logs_.Count("ERR Failed to upload message"), 1);
  EXPECT_TRUE(logs_.Contains("filename=1700000000.empty"));
}

TEST_F(SyncTest, ChangedLettersSendOneStorePair) {
  const UID uid = Append(Msg(1), {kSeen});
  ASSERT_THAT(Sync(true, true), IsOk());
  // A message appended with Seen is downloaded into cur with a name ending in "S".
  const std::string file = FileOf(uid);  // cur/<prefix>:2,S
  // Drops the last letter and adds F: "cur/x:2,S" becomes "cur/x:2,F", one flag added and one
  // removed in a single rename.
  const std::string renamed = file.substr(0, file.size() - 1) + "F";
  Rename(file, renamed);
  // Cleared so the counts below only see the local-only sync.
  logs_.Clear();

  ASSERT_THAT(Sync(true, false), IsOk());

  const std::string u = std::to_string(uid);
  EXPECT_TRUE(logs_.Has("DBG Adding flags uid=" + u + " flags=[\\Flagged]"));
  EXPECT_TRUE(logs_.Has("DBG Removing flags uid=" + u + " flags=[\\Seen]"));
  // Exactly one add and one remove: the change is sent as a single pair, not one command per
  // letter.
  EXPECT_EQ(logs_.Count("DBG Adding flags") + logs_.Count("DBG Removing flags"), 2);
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=0 uploaded=0 "
                "flag_changes=1 deleted=0 errors=0"));
  // The row follows the renamed file (the "cur/" prefix stripped).
  EXPECT_EQ(Rows()[uid].Filename, renamed.substr(4));
  EXPECT_THAT(Rows()[uid].Flags, ElementsAre(kFlagged));
  EXPECT_TRUE(RoundTrip());
}

// A name that repeats a letter ("SS") holds that flag once: it is as many
// flags as it has different letters, whichever path reports it.
TEST_F(SyncTest, RepeatedLetterCountsOnce) {
  // The same rename is reported once through a full local scan and once as a changed path; each
  // pass uses its own message.
  for (bool byPath : {false, true}) {
    SCOPED_TRACE(byPath ? "changed file" : "local scan");
    const UID uid = Append(Msg(byPath ? 2 : 1), {kSeen, kFlagged});
    ASSERT_THAT(Sync(true, true), IsOk());
    const std::string file = FileOf(uid);  // cur/<prefix>:2,FS
    // "cur/x:2,FS" becomes "cur/x:2,SS": the distinct letters are only S, so Flagged must be
    // removed and Seen kept.
    const std::string renamed = file.substr(0, file.size() - 2) + "SS";
    Rename(file, renamed);
    logs_.Clear();

    if (byPath) {
      // Neither scan runs; only the given path is examined.
      ASSERT_THAT(Sync(false, false, {Dir() + "/" + renamed}), IsOk());
    } else {
      ASSERT_THAT(Sync(true, false), IsOk());
    }

    EXPECT_TRUE(logs_.Has("DBG Removing flags uid=" + std::to_string(uid) + " flags=[\\Flagged]"));
    EXPECT_THAT(Server()[uid].Flags, ElementsAre(kSeen));
    EXPECT_THAT(Rows()[uid].Flags, ElementsAre(kSeen));
    // And nothing is left to push.
    logs_.Clear();
    ASSERT_THAT(Sync(true, false), IsOk());
    // Either message shows that nothing was pushed, depending on whether the folder was skipped as
    // unchanged.
    EXPECT_TRUE(logs_.Contains("DBG No local changes to push") ||
                logs_.Contains("DBG Local folder unchanged since its last scan"));
    EXPECT_FALSE(logs_.Contains("Sync changes applied"));
  }
}

TEST_F(SyncTest, RemovedFileIsExpungedAloneOnTheServer) {
  const UID removed = Append(Msg(1));
  const UID marked = Append(Msg(2));
  ASSERT_THAT(Sync(true, true), IsOk());
  // The marked message keeps \Deleted on the server without being expunged.
  Store(marked, {kDeleted}, {});          // another client marks it, no expunge
  ASSERT_THAT(Sync(true, true), IsOk());  // brings the letter T
  // Only the file of the other message is removed locally.
  std::filesystem::remove(Dir() + "/" + FileOf(removed));
  logs_.Clear();

  ASSERT_THAT(Sync(true, false), IsOk());

  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=0 uploaded=0 "
                "flag_changes=0 deleted=1 errors=0"));
  auto server = Server();
  EXPECT_THAT(server, SizeIs(1));
  // The expunge touched only the removed message's UID: the one already marked \Deleted stays.
  EXPECT_THAT(server[marked].Flags, ElementsAre(kDeleted));
  EXPECT_TRUE(RoundTrip());
}

TEST_F(SyncTest, RenameWithTheSameLettersSendsNothing) {
  const UID uid = Append(Msg(1));
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::string file = FileOf(uid);  // new/<prefix>:2,
  const std::string recorded = Rows()[uid].Filename;
  const std::string prefix = maildir::ExtractUniquePrefix(recorded);
  // Three names with the same empty flag set: moved to cur unchanged, back in new without ":2,",
  // and in cur with an empty ":2,".
  for (const std::string& to : {"cur/" + recorded, "new/" + prefix, "cur/" + prefix + ":2,"}) {
    SCOPED_TRACE(to);
    // The folder holds one file, wherever the previous pass left it.
    Rename(Files().at(0), to);
    logs_.Clear();
    ASSERT_THAT(Sync(true, false), IsOk());
    EXPECT_TRUE(
        logs_.Has("DBG No local changes to push, skipping mailbox selection mailbox=INBOX"));
    EXPECT_FALSE(logs_.Contains("Selecting mailbox"));
    // A rename that changes no flag leaves the row's filename as first recorded.
    EXPECT_EQ(Rows()[uid].Filename, recorded);  // the row keeps the old name
    EXPECT_TRUE(RoundTrip());
  }
}

TEST_F(SyncTest, LocalOnlyMailboxIsCreatedOnTheServer) {
  struct Case {
    std::string mailbox;
    bool with_file;
  };
  // A nested mailbox with one file, and one with no file at all, which must still be created.
  for (const Case& c : {Case{"Projects/2024", true}, Case{"Empty", false}}) {
    SCOPED_TRACE(c.mailbox);
    Folder(c.mailbox);
    if (c.with_file) Put("cur/1700000000.p1:2,S", Msg(1), c.mailbox);
    logs_.Clear();
    ASSERT_THAT(Sync(true, false, {}, std::nullopt, c.mailbox), IsOk());
    EXPECT_TRUE(
        logs_.Has("INF Could not select mailbox and have never seen it before. Creating "
                  "it. mailbox=" +
                  c.mailbox + " mailbox=" + c.mailbox));
    EXPECT_TRUE(logs_.Has(fmt::format(
        "INF Sync changes applied mailbox={} downloaded=0 uploaded={} flag_changes=0 deleted=0 "
        "errors=0",
        c.mailbox, c.with_file ? 1 : 0)));
    EXPECT_THAT(Server(c.mailbox), SizeIs(c.with_file ? 1 : 0));
    // Recorded, also with nothing to push: it is never created again.
    EXPECT_EQ(repo_.GetUIDValidity(c.mailbox).value(), ServerState(c.mailbox).UIDValidity);
    EXPECT_TRUE(RoundTrip(c.mailbox));
  }
}

TEST_F(SyncTest, PreviouslySyncedMailboxIsNeverCreatedAgain) {
  ASSERT_THAT(other_->CreateMailbox(scope_, "Old"), IsOk());
  Append(Msg(1), {}, "Old");
  ASSERT_THAT(Sync(true, true, {}, std::nullopt, "Old"), IsOk());
  // Deleted on the server behind the sync's back, after it was recorded locally.
  Doveadm(user_, {"mailbox", "delete", "Old"});
  Put("cur/1700000000.n1:2,S", Msg(2), "Old");

  Error err = Sync(true, false, {}, std::nullopt, "Old");
  EXPECT_THAT(err, HasMessage(::testing::StartsWith(
                       "failed to scan local: failed to sync local to remote: failed to select "
                       "mailbox: error selecting previously synced mailbox Old: failed to select "
                       "mailbox Old: NO ")));
  // The failed select must not have led to creating Old again on the server.
  auto listed = other_->ListMailboxes(scope_, false);
  ASSERT_TRUE(listed.has_value());
  for (const imap::ListedMailbox& m : *listed) EXPECT_NE(m.Name, "Old");
}

TEST_F(SyncTest, OnlyAnEmptyFolderDeletesEveryMessage) {
  struct Case {
    std::string mailbox;
    std::string remove;  // what disappears locally
    bool deletes;
  };
  // Only losing every file counts as deleting all messages; a missing cur or new directory does
  // not.
  const Case cases[] = {
      {"Emptied", "files", true},
      {"NoCur", "cur", false},
      {"NoNew", "new", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mailbox);
    ASSERT_THAT(other_->CreateMailbox(scope_, c.mailbox), IsOk());
    Append(Msg(1), {kSeen}, c.mailbox);
    Append(Msg(2), {}, c.mailbox);
    ASSERT_THAT(Sync(true, true, {}, std::nullopt, c.mailbox), IsOk());
    if (c.remove == "files") {
      for (const std::string& f : Files(c.mailbox))
        std::filesystem::remove(Dir(c.mailbox) + "/" + f);
    } else {
      std::filesystem::remove_all(Dir(c.mailbox) + "/" + c.remove);
    }
    // Built without making sure the directories exist, which would recreate
    // the missing one.
    Syncer s = New(conn_, maildir::Maildir(root_.path(), c.mailbox, logs_.logger()), &repo_,
                   c.mailbox, logs_.logger());
    // Local scan only, so the result depends on the folder state alone.
    Error err = s.Sync(scope_, {}, true, false, std::nullopt);
    if (c.deletes) {
      EXPECT_THAT(err, IsOk());
      EXPECT_THAT(Server(c.mailbox), IsEmpty());
      EXPECT_THAT(Rows(c.mailbox), IsEmpty());
      EXPECT_TRUE(RoundTrip(c.mailbox));
    } else {
      // Both messages stay on the server and in the rows when a directory is missing.
      EXPECT_THAT(err, HasMessage(fmt::format(
                           "failed to scan local: failed to sync local to remote: directory "
                           "{}/{} is missing while 2 messages are recorded; not treating them as "
                           "deleted",
                           Dir(c.mailbox), c.remove)));
      EXPECT_THAT(Server(c.mailbox), SizeIs(2));
      EXPECT_THAT(Rows(c.mailbox), SizeIs(2));
    }
  }
}

TEST_F(SyncTest, EntriesThatAreNotMessageFilesAreNeverUploaded) {
  const UID uid = Append(Msg(1));
  ASSERT_THAT(Sync(true, true), IsOk());
  // The recorded message's file becomes a symbolic link to its content: still
  // present for its row.
  const std::string file = Dir() + "/" + FileOf(uid);
  // The content moves outside the mailbox and the recorded file becomes a link to it.
  const std::string elsewhere = root_.Path("elsewhere");
  std::filesystem::rename(file, elsewhere);
  std::filesystem::create_symlink(elsewhere, file);
  // A dot-prefixed entry in cur, as a network filesystem may leave.
  const std::string hidden = Put("cur/.nfs000123", Msg(2));
  const std::string link = Dir() + "/cur/1700000000.link:2,S";
  std::filesystem::create_symlink(elsewhere, link);
  const std::string fifo = Dir() + "/new/1700000001.fifo";
  // mkfifo returns 0 on success; a FIFO is neither a regular file nor a link.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  logs_.Clear();

  ASSERT_THAT(Sync(true, false), IsOk());

  for (const std::string& p : {hidden, link, fifo}) {
    EXPECT_TRUE(
        logs_.Has("WRN Not uploading entry that is not a regular message file "
                  "mailbox=INBOX path=" +
                  p));
  }
  // The linked recorded file still counts as present, so there is nothing to delete either, and no
  // mailbox selection happens.
  EXPECT_TRUE(logs_.Has("DBG No local changes to push, skipping mailbox selection mailbox=INBOX"));
  EXPECT_THAT(Server(), SizeIs(1));
  // Removed before the round trip, which compares the folder with the server.
  for (const std::string& p : {hidden, link, fifo}) std::filesystem::remove(p);
  EXPECT_TRUE(RoundTrip());
}

TEST_F(SyncTest, TwoFilesOfOneUniquePrefixUploadOnlyOne) {
  const std::string cur = Put("cur/1700000000.dup:2,S", Msg(1));
  // Same unique prefix "1700000000.dup" as the cur file, differing only in directory and flag
  // suffix.
  const std::string neu = Put("new/1700000000.dup", Msg(1));

  ASSERT_THAT(Sync(true, false), IsOk());

  EXPECT_TRUE(
      logs_.Has("WRN Ignoring file whose unique prefix another file has mailbox=INBOX "
                "path=" +
                neu + " other=" + cur));
  EXPECT_THAT(Server(), SizeIs(1));
  auto rows = Rows();
  ASSERT_THAT(rows, SizeIs(1));
  // The kept file is the cur one named in the warning as "other", with its own name and no ",U="
  // added.
  EXPECT_EQ(rows.begin()->second.Filename, "1700000000.dup:2,S");
  std::filesystem::remove(neu);
  EXPECT_TRUE(RoundTrip());
}

// Two rows recorded under one unique prefix (left by older data): while a
// file of that prefix is listed, neither message is deleted on the server.
TEST_F(SyncTest, TwoRowsOfOneUniquePrefixAreNotDeleted) {
  const UID a = Append(Msg(1), {kSeen});
  const UID b = Append(Msg(2));
  // The server's UIDVALIDITY is recorded first so that the rows added by hand belong to the
  // current mailbox.
  ASSERT_THAT(repo_.EnsureUIDValidity("INBOX", ServerState().UIDValidity), IsOk());
  ASSERT_THAT(repo_.Add("INBOX", a, "1700000000.dup:2,S", {kSeen}), IsOk());
  ASSERT_THAT(repo_.Add("INBOX", b, "1700000000.dup:2,", {}), IsOk());
  // One file under the shared prefix; the rows differ only in their flag suffix.
  Put("cur/1700000000.dup:2,S", Msg(1));

  ASSERT_THAT(Sync(true, false), IsOk());

  EXPECT_FALSE(logs_.Contains("Deleted remote message"));
  EXPECT_THAT(Server(), SizeIs(2));
  EXPECT_THAT(Rows(), SizeIs(2));
}

TEST_F(SyncTest, RemoteDeletionIsConfirmedAgainstTheFolderAsItIsNow) {
  const UID uid = Append(Msg(1));
  ASSERT_THAT(Sync(true, true), IsOk());
  // A listing taken while a mail reader moved the file from new to cur, so
  // that it showed in neither directory.
  maildir::NameListing stale;
  // Both directories marked as present but listed with no names: read on its own, the listing says
  // the recorded file is gone.
  stale.has_new = stale.has_cur = true;
  // Moves the file from new to cur and adds S to its empty ":2," suffix, so the file exists again
  // under a new name.
  Rename(FileOf(uid), "cur/" + Rows()[uid].Filename + "S");
  logs_.Clear();

  // Called directly with the stale listing, bypassing the scan that would have listed the folder
  // as it is now.
  ASSERT_THAT(MakeSyncer().syncLocalToRemote(scope_, stale), IsOk());

  EXPECT_TRUE(
      logs_.Contains("DBG Message file found again, not deleting remote mailbox=INBOX uid=" +
                     std::to_string(uid)));
  EXPECT_THAT(Server(), SizeIs(1));
  // The Seen letter, not sent by the call above, is pushed by this full scan.
  ASSERT_THAT(Sync(true, false), IsOk());  // the next scan sends the new letter
  EXPECT_TRUE(RoundTrip());
}

TEST_F(SyncTest, FailedStatusWriteDeletesTheAppendedMessage) {
  const std::string name = "1700000000.undo:2,S";
  Put("cur/" + name, Msg(1));
  Put("cur/1700000001.other:2,S", Msg(2));
  // The trigger aborts only the row insert for this one filename; the other file uploads normally.
  ExecSQL(repo_.databasePath(),
          "CREATE TRIGGER fail BEFORE INSERT ON messages WHEN NEW.filename = '" + name +
              "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END");

  Error err = Sync(true, false);
  EXPECT_THAT(err, HasMessage("failed to scan local: failed to sync local to remote: sync had 1 "
                              "errors"));
  EXPECT_TRUE(logs_.Contains("ERR Failed to upload message mailbox=INBOX filename=" + name +
                             " error=\"failed to update status: failed to add message "));
  // Once on each side: the file without a row, the server without the copy.
  EXPECT_THAT(Server(), SizeIs(1));
  // The local file is kept, so a later sync can upload it again.
  EXPECT_THAT(Files(), Contains("cur/" + name));

  ExecSQL(repo_.databasePath(), "DROP TRIGGER fail");
  // With the trigger gone, the kept file is uploaded and recorded, making two messages on the
  // server.
  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_THAT(Server(), SizeIs(2));
  EXPECT_TRUE(RoundTrip());
}

}  // namespace
}  // namespace vellmoor::sync::testing
