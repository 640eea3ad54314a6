// The look-ups and the listing that the synchroniser added to the status
// repository and the Maildir store.
#include <sys/stat.h>

#include "tests/sync/fixture.h"

namespace vellmoor::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Write = status::Repository::MessageWrite;

// Each test starts from the fixture's `repo_` status repository, `scope_` and Maildir directory;
// the tests add no state of their own.
class AdditionsTest : public SyncFixture {};

TEST_F(AdditionsTest, GetByUniquePrefixMatchesBytesNotPatterns) {
  const std::pair<UID, std::string> rows[] = {
      {1, "100.a_b:2,S"}, {2, "100.axb:2,"}, {3, "P:2,F"}, {4, "P"}, {5, "5.ab,U=12:2,"},
  };
  // Every row goes into INBOX, so the look-ups in "Other" below must find nothing.
  for (const auto& [uid, name] : rows) ASSERT_THAT(repo_.Add("INBOX", uid, name, {}), IsOk());

  struct Case {
    std::string prefix;
    std::optional<UID> want;
  };
  // As these cases expect, the prefix is compared byte for byte and must be followed by ':' or by
  // the end of the name. So "100.a_b" does not also hit "100.axb" as an SQL LIKE '_' would,
  // "100.A_B" hits nothing, and "5.ab,U=1" misses "5.ab,U=12:2,".
  const Case cases[] = {
      {"100.a_b", 1},
      {"100.axb", 2},
      {"100.A_B", std::nullopt},
      {"100.a", std::nullopt},
      {"P", 4},  // two rows of one prefix: the smaller name
      {"5.ab,U=1", std::nullopt},
      {"5.ab,U=12", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto row = repo_.GetByUniquePrefix(scope_, "INBOX", c.prefix);
    ASSERT_THAT(row, IsOk());
    // The result is a status holding an optional row, and a missing row is not an error; both
    // layers are unwrapped here.
    EXPECT_EQ(row->has_value() ? std::optional<UID>((*row)->UID) : std::nullopt, c.want);
  }
  auto other = repo_.GetByUniquePrefix(scope_, "Other", "P");
  ASSERT_THAT(other, IsOk());
  EXPECT_FALSE(other->has_value());
}

TEST_F(AdditionsTest, FilterRecordedUIDsKeepsTheGivenOrder) {
  for (UID uid : {1u, 3u, 5u, 70000u}) ASSERT_THAT(repo_.Add("INBOX", uid, "f", {}), IsOk());
  ASSERT_THAT(repo_.Add("Other", 2, "f", {}), IsOk());

  // 2 is recorded only in "Other" and 9 nowhere, so {5, 2, 1, 9} leaves 5 then 1, in the order
  // asked and not sorted.
  auto some = repo_.FilterRecordedUIDs(scope_, "INBOX", {5, 2, 1, 9});
  ASSERT_THAT(some, IsOk());
  EXPECT_THAT(*some, ElementsAre(5, 1));
  auto none = repo_.FilterRecordedUIDs(scope_, "INBOX", {});
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(*none, IsEmpty());
  // Far more UIDs than a statement takes parameters: still one statement.
  std::vector<UID> many;
  for (UID uid = 1; uid <= 100000; ++uid) many.push_back(uid);
  // The answer follows the order of `many`, so it comes out ascending.
  auto all = repo_.FilterRecordedUIDs(scope_, "INBOX", many);
  ASSERT_THAT(all, IsOk());
  EXPECT_THAT(*all, ElementsAre(1, 3, 5, 70000));

  conc::Scope cancelled = scope_.Child();
  cancelled.Cancel();
  // A cancelled scope fails the call even for one UID.
  EXPECT_THAT(repo_.FilterRecordedUIDs(cancelled, "INBOX", {1}), ErrorIs(conc::ErrCanceled));
}

TEST_F(AdditionsTest, GetByUIDsReadsTheRecordedOnes) {
  ASSERT_THAT(repo_.Add("INBOX", 1, "one:2,S", {"\\Seen"}), IsOk());
  ASSERT_THAT(repo_.Add("INBOX", 3, "three", {}), IsOk());
  ASSERT_THAT(repo_.Add("Other", 2, "two", {}), IsOk());

  // The result is keyed by UID: 2 belongs to "Other" and 4 is absent, so two entries remain.
  auto rows = repo_.GetByUIDs(scope_, "INBOX", {1, 2, 3, 4});
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(1), (status::MessageStatus{1, "one:2,S", {"\\Seen"}}));
  EXPECT_EQ(rows->at(3), (status::MessageStatus{3, "three", {}}));
  auto none = repo_.GetByUIDs(scope_, "INBOX", {});
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(AdditionsTest, ApplyWritesFailsOnlyTheWritesThatFail) {
  ASSERT_THAT(repo_.Add("INBOX", 3, "three", {}), IsOk());
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the writes
  // after it still run.
  ExecSQL(repo_.databasePath(),
          "CREATE TRIGGER fail BEFORE INSERT ON messages WHEN NEW.uid = 2 "
          "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");

  // One result per write, in the same order. Later writes see earlier ones in the same batch: the
  // kAddNew of UID 1 fails because the kAdd at index 0 already recorded it.
  std::vector<Error> results = repo_.ApplyWrites({
      {Write::Kind::kAdd, "INBOX", 1, "one:2,S", {"\\Seen"}, std::nullopt},
      {Write::Kind::kUpdateFlags, "INBOX", 99, "x", {}, std::nullopt},
      {Write::Kind::kAdd, "INBOX", 2, "two", {}, std::nullopt},
      {Write::Kind::kRemove, "INBOX", 3, "", {}, std::nullopt},
      {Write::Kind::kUpdateFlags, "INBOX", 1, "one:2,FS", {"\\Seen", "\\Flagged"}, std::nullopt},
      {Write::Kind::kAddNew, "INBOX", 1, "other", {}, std::nullopt},
      {Write::Kind::kAddNew, "INBOX", 4, "four", {}, std::nullopt},
  });

  ASSERT_EQ(results.size(), 7u);
  EXPECT_THAT(results[0], IsOk());
  EXPECT_THAT(results[1], HasMessage("message 99 not found in status repository"));
  EXPECT_THAT(results[2], HasMessage("failed to add message 2: injected failure"));
  EXPECT_THAT(results[3], IsOk());
  EXPECT_THAT(results[4], IsOk());
  EXPECT_THAT(results[5], ErrorIs(status::ErrUIDRecorded));
  EXPECT_THAT(results[5], HasMessage("failed to add message 1: UID is already recorded"));
  EXPECT_THAT(results[6], IsOk());
  // Left over are UID 1, from index 0 with index 4's flags, and UID 4; UID 3 was removed and UID 2
  // never went in.
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Filename, "one:2,FS");  // not taken by the second add
  // The flags are given as {Seen, Flagged} and read back in byte order.
  EXPECT_THAT(rows[1].Flags, ElementsAre("\\Flagged", "\\Seen"));
  EXPECT_EQ(rows[4].Filename, "four");
}

TEST_F(AdditionsTest, ApplyWritesEndedByTheEngineCommitsNothing) {
  // RAISE(ROLLBACK) ends the whole transaction, as a full disk would.
  ExecSQL(repo_.databasePath(),
          "CREATE TRIGGER fail BEFORE INSERT ON messages WHEN NEW.uid = 2 "
          "BEGIN SELECT RAISE(ROLLBACK, 'transaction ended'); END");

  std::vector<Error> results = repo_.ApplyWrites({
      {Write::Kind::kAdd, "INBOX", 1, "one", {}, std::nullopt},
      {Write::Kind::kAdd, "INBOX", 2, "two", {}, std::nullopt},
      {Write::Kind::kRemove, "INBOX", 3, "", {}, std::nullopt},
  });

  // UID 1 was inserted before the rollback, yet it is reported as failed, because the rollback
  // also undid it. The remove of the unrecorded UID 3 reports the rollback instead of "not found".
  EXPECT_THAT(results[0], HasMessage("failed to add message 1: transaction ended"));
  EXPECT_THAT(results[1], HasMessage("failed to add message 2: transaction ended"));
  EXPECT_THAT(results[2], HasMessage("failed to remove message 3: transaction ended"));
  EXPECT_THAT(Rows(), IsEmpty());
  // The connection is usable afterwards.
  EXPECT_THAT(repo_.Add("INBOX", 1, "one", {}), IsOk());
}

TEST_F(AdditionsTest, ListEntriesReadsNewBeforeCurAndTellsKinds) {
  Put("new/n1", "x");
  Put("new/.hidden", "x");
  Put("cur/c1:2,S", "x");
  // A subdirectory of cur is not listed, so five entries are expected and not six.
  std::filesystem::create_directories(Dir() + "/cur/sub");
  std::filesystem::create_symlink(Dir() + "/cur/c1:2,S", Dir() + "/cur/link:2,F");
  ASSERT_EQ(::mkfifo((Dir() + "/new/fifo").c_str(), 0600), 0);
  maildir::Maildir m(root_.path(), "INBOX", log::Logger());

  auto listing = m.ListEntries();
  ASSERT_THAT(listing, IsOk());
  EXPECT_TRUE(listing->has_new && listing->has_cur);
  std::vector<std::string> seen;
  for (const maildir::Entry& e : listing->entries) {
    // Only the part after the last '/' is kept; when there is no '/', rfind gives npos and npos +
    // 1 is 0, so the whole name is kept.
    seen.push_back(fmt::format("{}{} {}{}", e.InCur ? "cur/" : "new/",
                               e.Filename.substr(e.Filename.rfind('/') + 1),
                               e.Regular ? "regular" : "other", e.Flags.empty() ? "" : " flagged"));
  }
  // new first, then cur; the order within each is the directory's own.
  ASSERT_EQ(seen.size(), 5u);
  // Only the order within each directory is unspecified, so each half is sorted on its own.
  std::sort(seen.begin(), seen.begin() + 3);
  std::sort(seen.begin() + 3, seen.end());
  // Hidden names are listed too. A fifo and a symlink count as "other": a link to a regular file
  // is not taken as regular. Flags come from the ":2," suffix.
  EXPECT_THAT(seen, ElementsAre("new/.hidden regular", "new/fifo other", "new/n1 regular",
                                "cur/c1:2,S regular flagged", "cur/link:2,F other flagged"));

  // A missing cur is no error: it only clears has_cur, and the three new entries remain.
  std::filesystem::remove_all(Dir() + "/cur");
  listing = m.ListEntries();
  ASSERT_THAT(listing, IsOk());
  EXPECT_TRUE(listing->has_new);
  EXPECT_FALSE(listing->has_cur);
  EXPECT_EQ(listing->entries.size(), 3u);
}

}  // namespace
}  // namespace vellmoor::sync::testing
