// Operations under way: recorded, read back per mailbox, and removed together
// with the row that settles them, or not at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/status/fixture.h"

namespace vellmoor::status::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::vellmoor::testing::IsOk;
using Write = Repository::MessageWrite;

PendingOp Download(UID uid, std::string name) {
  PendingOp op;
  op.kind = PendingOp::Kind::kDownload;
  op.uid = uid;
  op.filename = std::move(name);
  op.newFlags = {"\\Seen"};
  return op;
}

TEST_F(RepoTest, PendingOperationsReadBackPerMailbox) {
  // Every field, and names that hold what a line-based text would trip on.
  PendingOp upload;
  upload.kind = PendingOp::Kind::kUpload;
  upload.filename = "odd\\name\nwith\tlines:2,FS";
  upload.newFlags = {"\\Flagged", "\\Seen"};
  upload.modSeq = 18446744073709551615u;
  upload.digest = std::string(64, 'a');
  upload.landed = true;
  upload.notedAt = 1797142243;
  upload.size = 4294967296u;
  upload.uidNext = 4294967295u;
  PendingOp local;
  local.kind = PendingOp::Kind::kLocalFlags;
  local.uid = 4294967295u;
  local.filename = "1.a,U=7:2,";
  local.newFilename = "1.a,U=7:2,S";
  local.oldFlags = {};
  local.newFlags = {"\\Seen"};
  PendingOp remote = local;
  remote.kind = PendingOp::Kind::kRemoteFlags;
  remote.modSeq = 42;
  PendingOp check;
  check.kind = PendingOp::Kind::kCheck;
  check.uid = 7;
  check.filename = "1.grow";
  check.stamp = {18446744073709551615u, 18446744073709551615u, 3145728, -1, 999999999};

  std::vector<Error> results = repo_.ApplyWrites({
      {Write::Kind::kPend, "INBOX", 0, "", {}, upload},
      {Write::Kind::kPend, "INBOX", 0, "", {}, local},
      {Write::Kind::kPend, "INBOX", 0, "", {}, remote},
      {Write::Kind::kPend, "INBOX", 0, "", {}, check},
      {Write::Kind::kPend, "INBOX", 0, "", {}, Download(7, "d")},
      // Mailboxes whose names extend or precede INBOX's keep their own.
      {Write::Kind::kPend, "INBOX/Sub", 0, "", {}, Download(8, "e")},
      {Write::Kind::kPend, "INBO", 0, "", {}, Download(9, "f")},
      // The same kind and id replaces the entry.
      {Write::Kind::kPend, "INBOX", 0, "", {}, Download(7, "g")},
  });
  for (const Error& err : results) ASSERT_THAT(err, IsOk());

  EXPECT_THAT(repo_.GetPending("INBOX"), ::testing::Optional(UnorderedElementsAre(
                                             upload, local, remote, check, Download(7, "g"))));
  EXPECT_THAT(repo_.GetPending("INBOX/Sub"), ::testing::Optional(ElementsAre(Download(8, "e"))));
  EXPECT_THAT(repo_.GetPending("Other"), ::testing::Optional(IsEmpty()));
  // The account's own metadata is untouched.
  EXPECT_EQ(Query("SELECT value FROM metadata WHERE key = 'schema_version'"), "3");

  ASSERT_THAT(repo_.ApplyWrites({{Write::Kind::kSettle, "INBOX", 0, "", {}, upload}})[0], IsOk());
  EXPECT_THAT(repo_.GetPending("INBOX"),
              ::testing::Optional(UnorderedElementsAre(local, remote, check, Download(7, "g"))));
}

// A row write that settles an operation removes its entry with the row, and a
// row write that fails leaves the entry for the next run to settle.
TEST_F(RepoTest, RowAndPendingEntryChangeTogether) {
  ASSERT_THAT(repo_.Add("INBOX", 1, "taken", {}), IsOk());
  const PendingOp one = Download(1, "one");
  const PendingOp two = Download(2, "two");
  for (const Error& err : repo_.ApplyWrites({{Write::Kind::kPend, "INBOX", 0, "", {}, one},
                                             {Write::Kind::kPend, "INBOX", 0, "", {}, two}})) {
    ASSERT_THAT(err, IsOk());
  }

  std::vector<Error> results = repo_.ApplyWrites({
      {Write::Kind::kAddNew, "INBOX", 1, "one", {"\\Seen"}, one},  // UID recorded: fails
      {Write::Kind::kAddNew, "INBOX", 2, "two", {"\\Seen"}, two},
  });
  EXPECT_THAT(results[0], ::vellmoor::testing::ErrorIs(ErrUIDRecorded));
  EXPECT_THAT(results[1], IsOk());
  EXPECT_THAT(repo_.GetPending("INBOX"), ::testing::Optional(ElementsAre(one)));
  EXPECT_EQ(Query("SELECT filename FROM messages WHERE uid = 1"), "taken");
  EXPECT_EQ(Query("SELECT filename FROM messages WHERE uid = 2"), "two");

  // An engine failure of the row's statement keeps the entry as well.
  ExecOn(repo_.databasePath(),
         "CREATE TRIGGER fail BEFORE UPDATE ON messages "
         "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  PendingOp flags = Download(2, "two");
  flags.kind = PendingOp::Kind::kLocalFlags;
  ASSERT_THAT(repo_.ApplyWrites({{Write::Kind::kPend, "INBOX", 0, "", {}, flags}})[0], IsOk());
  results = repo_.ApplyWrites({{Write::Kind::kUpdateFlags, "INBOX", 2, "two:2,", {}, flags}});
  EXPECT_THAT(results[0], ::vellmoor::testing::HasMessage(
                              "failed to update flags for message 2: injected failure"));
  EXPECT_THAT(repo_.GetPending("INBOX"), ::testing::Optional(UnorderedElementsAre(one, flags)));

  // And the row's change is undone when the entry cannot be removed.
  ExecOn(repo_.databasePath(),
         "DROP TRIGGER fail; CREATE TRIGGER keep BEFORE DELETE ON metadata "
         "BEGIN SELECT RAISE(ABORT, 'entry kept'); END");
  results = repo_.ApplyWrites({{Write::Kind::kUpdateFlags, "INBOX", 2, "two:2,S", {}, flags},
                               {Write::Kind::kAdd, "INBOX", 3, "three", {}, std::nullopt}});
  EXPECT_THAT(results[0],
              ::vellmoor::testing::HasMessage("failed to update flags for message 2: entry kept"));
  EXPECT_THAT(results[1], IsOk());
  EXPECT_EQ(Query("SELECT filename FROM messages WHERE uid = 2"), "two");
  EXPECT_EQ(Query("SELECT filename FROM messages WHERE uid = 3"), "three");
}

// A mailbox rebuilt for a new UIDVALIDITY drops its pending operations: their
// UIDs name other messages now.
TEST_F(RepoTest, ResetMailboxDropsPendingOperations) {
  ASSERT_THAT(repo_.ApplyWrites({{Write::Kind::kPend, "INBOX", 0, "", {}, Download(3, "x")},
                                 {Write::Kind::kPend, "Other", 0, "", {}, Download(3, "y")}})[0],
              IsOk());
  ASSERT_THAT(repo_.ResetMailbox("INBOX", 9, {}), IsOk());
  EXPECT_THAT(repo_.GetPending("INBOX"), ::testing::Optional(IsEmpty()));
  EXPECT_THAT(repo_.GetPending("Other"), ::testing::Optional(ElementsAre(Download(3, "y"))));
}

// Entries written by earlier builds read: without a file's stamp, without
// the bound of a landed upload's UID, without the upload's size either, and
// without the time it was noted; the field that once held a file's change
// time is read and ignored.
TEST_F(RepoTest, PendingEntriesOfEarlierBuildsRead) {
  const std::string head =
      "1\nu\n0\n1.a:2,S\n\n\n\\\\Seen\n42\n" + std::string(64, '0') + "\n0\n1797142243000000000";
  ExecOn(repo_.databasePath(),
         "INSERT INTO metadata (key, value) VALUES ('pending\tINBOX\tu1.a', '" + head +
             "'), ('pending\tOther\tu1.a', '" + head +
             "\n1797142243'), ('pending\tThird\tu1.a', '" + head + "\n1797142243\n300'), " +
             "('pending\tFourth\tu1.a', '" + head + "\n1797142243\n300\n77')");
  PendingOp want;
  want.kind = PendingOp::Kind::kUpload;
  want.filename = "1.a:2,S";
  want.newFlags = {"\\Seen"};
  want.modSeq = 42;
  want.digest = std::string(64, '0');
  EXPECT_THAT(repo_.GetPending("INBOX"), ::testing::Optional(ElementsAre(want)));
  want.notedAt = 1797142243;
  EXPECT_THAT(repo_.GetPending("Other"), ::testing::Optional(ElementsAre(want)));
  want.size = 300;
  EXPECT_THAT(repo_.GetPending("Third"), ::testing::Optional(ElementsAre(want)));
  want.uidNext = 77;
  EXPECT_THAT(repo_.GetPending("Fourth"), ::testing::Optional(ElementsAre(want)));
}

// The folder print goes with every change of its mailbox's rows, and stays
// with the notes of operations under way and with other mailboxes' rows.
TEST_F(RepoTest, RowWritesForgetTheFolderPrint) {
  const maildir::FolderPrint print{3, 12345};
  for (const char* m : {"INBOX", "Other"}) ASSERT_THAT(repo_.SetFolderPrint(m, print), IsOk());
  ASSERT_THAT(
      repo_.ApplyWrites({{Write::Kind::kPend, "INBOX", 0, "", {}, Download(1, "one")},
                         {Write::Kind::kSettle, "INBOX", 0, "", {}, Download(1, "one")}})[0],
      IsOk());
  EXPECT_THAT(repo_.GetFolderPrint("INBOX"), ::testing::Optional(::testing::Optional(print)));

  for (const Write& w :
       {Write{Write::Kind::kAdd, "INBOX", 1, "one", {}, std::nullopt},
        Write{Write::Kind::kUpdateFlags, "INBOX", 1, "one:2,S", {"\\Seen"}, std::nullopt},
        Write{Write::Kind::kRemove, "INBOX", 1, "", {}, std::nullopt}}) {
    ASSERT_THAT(repo_.SetFolderPrint("INBOX", print), IsOk());
    ASSERT_THAT(repo_.ApplyWrites({w})[0], IsOk());
    EXPECT_THAT(repo_.GetFolderPrint("INBOX"), ::testing::Optional(std::nullopt))
        << static_cast<int>(w.kind);
  }
  EXPECT_THAT(repo_.GetFolderPrint("Other"), ::testing::Optional(::testing::Optional(print)));
}

TEST_F(RepoTest, UnreadablePendingEntryFails) {
  ExecOn(repo_.databasePath(),
         "INSERT INTO metadata (key, value) VALUES ('pending\tINBOX\td5', 'garbage')");
  EXPECT_THAT(repo_.GetPending("INBOX"),
              ::vellmoor::testing::HasMessage(
                  "failed to read pending operation \"pending\\tINBOX\\td5\": malformed entry"));
}

}  // namespace
}  // namespace vellmoor::status::testing
