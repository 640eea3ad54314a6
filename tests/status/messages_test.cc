// Message records: the flags text and the operations on message rows.
#include <gtest/gtest.h>

#include "lib/conc/scope.h"
#include "tests/status/fixture.h"

namespace vellmoor::status::testing {
namespace {

using Flags = std::vector<std::string>;

// joinFlags sorts the flags by byte value and joins them with commas, keeping duplicates and empty
// flags. splitFlags cuts the text at each comma and keeps every piece as it is.
TEST(FlagsTextTest, JoinAndSplit) {
  struct Case {
    Flags flags;
    std::string text;
    Flags read_back;
  } cases[] = {
      {{}, "", {}},
      {{"\\Seen", "\\Flagged"}, "\\Flagged,\\Seen", {"\\Flagged", "\\Seen"}},
      {{"\\Seen", "\\Seen"}, "\\Seen,\\Seen", {"\\Seen", "\\Seen"}},
      {{"\\Seen", "\\Draft", "\\Answered", "\\Flagged", "\\Deleted"},
       "\\Answered,\\Deleted,\\Draft,\\Flagged,\\Seen",
       {"\\Answered", "\\Deleted", "\\Draft", "\\Flagged", "\\Seen"}},
      // Byte order: upper case before lower case, bytes above 0x7f last.
      {{"b", "\xc3\xa9", "B"}, "B,b,\xc3\xa9", {"B", "b", "\xc3\xa9"}},
      // An empty flag is kept as an empty piece.
      {{"", "a"}, ",a", {"", "a"}},
  };
  // Each case checks both directions: the join of the flags, then the split of the joined text.
  for (const auto& c : cases) {
    EXPECT_EQ(joinFlags(c.flags), c.text);
    EXPECT_EQ(splitFlags(c.text), c.read_back) << c.text;
  }
  // A lone comma gives two empty pieces, so empty pieces are never dropped; the empty text gives
  // no pieces at all, as the first case shows.
  EXPECT_EQ(splitFlags(","), (Flags{"", ""}));
  // Blanks around commas stay part of the flags; nothing is trimmed.
  EXPECT_EQ(splitFlags(" a , b"), (Flags{" a ", " b"}));
}

// Add inserts or replaces the row keyed by mailbox and UID. Remove deletes such a row and does not
// fail when it is missing.
TEST_F(RepoTest, AddLookUpReplaceRemove) {
  ASSERT_FALSE(repo_.Add("INBOX", 1, "one:2,S", {"\\Seen", "\\Flagged"}));
  ASSERT_FALSE(repo_.Add("INBOX", 2, "two", {}));
  ASSERT_FALSE(repo_.Add("Other", 1, "elsewhere", {}));
  // The flags column holds the sorted, comma-joined text, not the order the flags were passed in.
  EXPECT_EQ(Query("SELECT flags FROM messages WHERE uid = 1 AND mailbox = 'INBOX'"),
            "\\Flagged,\\Seen");

  // GetByUID yields a Result holding an optional record, so reaching the record takes two
  // dereferences.
  auto got = repo_.GetByUID(bg_, "INBOX", 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, (MessageStatus{1, "one:2,S", {"\\Flagged", "\\Seen"}}));
  EXPECT_EQ(*repo_.GetUIDs(bg_, "INBOX"), (std::unordered_set<UID>{1, 2}));

  // Same mailbox and UID: name and flags are replaced.
  ASSERT_FALSE(repo_.Add("INBOX", 1, "one:2,", {}));
  EXPECT_EQ(**repo_.GetByUID(bg_, "INBOX", 1), (MessageStatus{1, "one:2,", {}}));

  ASSERT_FALSE(repo_.Remove("INBOX", 1));
  ASSERT_FALSE(repo_.Remove("INBOX", 1));  // already gone: still success
  // A removed or unknown UID reads as an empty optional, not as an error.
  EXPECT_EQ(*repo_.GetByUID(bg_, "INBOX", 1), std::nullopt);
  EXPECT_EQ(*repo_.GetUIDs(bg_, "INBOX"), (std::unordered_set<UID>{2}));
  EXPECT_EQ(*repo_.GetUIDs(bg_, "Other"), (std::unordered_set<UID>{1}));
  // An unknown mailbox yields an empty set rather than an error.
  EXPECT_TRUE(repo_.GetUIDs(bg_, "Nowhere")->empty());

  // The whole UID range survives.
  ASSERT_FALSE(repo_.Add("INBOX", 4294967295u, "max", {}));
  // The top of the unsigned 32-bit range is stored and read back intact.
  EXPECT_EQ((*repo_.GetByUID(bg_, "INBOX", 4294967295u))->Filename, "max");
  EXPECT_TRUE(repo_.GetUIDs(bg_, "INBOX")->contains(4294967295u));
}

// UpdateFlags changes the filename and flags of an existing row only; it never creates one.
TEST_F(RepoTest, UpdateFlags) {
  ASSERT_FALSE(repo_.Add("INBOX", 3, "m:2,", {}));
  ASSERT_FALSE(repo_.UpdateFlags("INBOX", 3, "m:2,FS", {"\\Seen", "\\Flagged"}));
  EXPECT_EQ(**repo_.GetByUID(bg_, "INBOX", 3),
            (MessageStatus{3, "m:2,FS", {"\\Flagged", "\\Seen"}}));
  // Unchanged values still count as an update of an existing row.
  EXPECT_FALSE(repo_.UpdateFlags("INBOX", 3, "m:2,FS", {"\\Seen", "\\Flagged"}));

  // An unknown UID, and a known UID in another mailbox, both fail with the same message, and the
  // row count stays 1.
  EXPECT_EQ(repo_.UpdateFlags("INBOX", 9, "x", {}).Message(),
            "message 9 not found in status repository");
  EXPECT_EQ(repo_.UpdateFlags("Other", 3, "x", {}).Message(),
            "message 3 not found in status repository");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM messages"), "1");
}

// The part of the given name before ":2," acts like an SQL LIKE prefix over the mailbox's stored
// names. A stored name matches when it begins with that prefix; ASCII letters compare in either
// case, and "_" and "%" are wildcards. For example, "U=1" is a prefix of the stored "U=12".
TEST_F(RepoTest, GetByFilenameMatchesUniquePrefix) {
  ASSERT_FALSE(repo_.Add("INBOX", 1, "1700.M1P2.host,U=12:2,S", {"\\Seen"}));
  ASSERT_FALSE(repo_.Add("Other", 2, "only-elsewhere:2,", {}));
  struct Case {
    std::string name;
    std::optional<UID> want;
  } cases[] = {
      {"1700.M1P2.host,U=12:2,S", 1},
      {"1700.M1P2.host,U=12:2,RS", 1},  // other flags, same prefix
      {"1700.M1P2.host,U=12", 1},       // the prefix alone
      {"1700.m1p2.HOST,u=12:2,", 1},    // ASCII letters match either case
      {"1700.M1P2.host,U=1:2,S", 1},    // the recorded UID continues the prefix's
      {"1700_M1P2%", 1},                // "_" and "%" in the prefix are wildcards
      {"1700.M1P2.host,U=13:2,S", std::nullopt},
      {"only-elsewhere", std::nullopt},  // other mailbox
  };
  for (const auto& c : cases) {
    // Every lookup is in INBOX, so the row in Other never matches, whatever its name.
    auto got = repo_.GetByFilename(bg_, "INBOX", c.name);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    if (!c.want) {
      EXPECT_EQ(*got, std::nullopt) << c.name;
      continue;
    }
    // Each matching case finds the one stored record, whatever variant of its name was given.
    ASSERT_NE(*got, std::nullopt) << c.name;
    EXPECT_EQ(**got, (MessageStatus{*c.want, "1700.M1P2.host,U=12:2,S", {"\\Seen"}})) << c.name;
  }
}

// GetAllByMailbox loads one mailbox's rows into two maps: one by UID, and one by the part of the
// filename before ":2,".
TEST_F(RepoTest, GetAllByMailbox) {
  ASSERT_FALSE(repo_.Add("INBOX", 1, "p:2,S", {"\\Seen"}));
  ASSERT_FALSE(repo_.Add("INBOX", 2, "p:2,", {}));  // same unique prefix as UID 1
  ASSERT_FALSE(repo_.Add("INBOX", 3, "q", {}));
  ASSERT_FALSE(repo_.Add("Other", 4, "r", {}));

  auto all = repo_.GetAllByMailbox(bg_, "INBOX");
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(all->by_uid.size(), 3u);
  // There are only two prefixes, "p" and "q". The two "p" rows fall on one by_prefix key, and only
  // one of them is kept.
  ASSERT_EQ(all->by_prefix.size(), 2u);
  ASSERT_TRUE(all->by_prefix.contains("p"));
  UID p_uid = all->by_prefix["p"]->UID;
  // The test does not fix which "p" row is kept, so it accepts either UID.
  EXPECT_TRUE(p_uid == 1 || p_uid == 2);
  EXPECT_EQ(*all->by_uid[1], (MessageStatus{1, "p:2,S", {"\\Seen"}}));

  // Both maps hold the same records.
  all->by_prefix["q"]->Flags.push_back("\\Flagged");
  // The flag pushed through by_prefix shows up through by_uid, so both maps reach one shared
  // record, not copies.
  EXPECT_EQ(all->by_uid[3]->Flags, Flags{"\\Flagged"});
  // The by_prefix entry for "p" is the very by_uid entry of whichever UID was kept.
  EXPECT_EQ(all->by_uid[p_uid], all->by_prefix["p"]);

  auto none = repo_.GetAllByMailbox(bg_, "Nowhere");
  ASSERT_TRUE(none.has_value());
  // An unknown mailbox gives two empty maps, not an error.
  EXPECT_TRUE(none->by_uid.empty() && none->by_prefix.empty());
}

// A cancelled scope makes every read fail with the cancellation error, wrapped in that read's own
// message. Writes take no scope and go ahead.
TEST_F(RepoTest, EndedScopeStopsLookUpsButNotWrites) {
  ASSERT_FALSE(repo_.Add("INBOX", 1, "f", {}));
  // Only the child scope is cancelled; bg_ stays live for the check at the end.
  conc::Scope scope = conc::Scope::Background().Child();
  scope.Cancel();
  struct Case {
    std::string want;
    Error err;
  } cases[] = {
      {"failed to query UIDs: context canceled", repo_.GetUIDs(scope, "INBOX").error()},
      {"failed to query message 1: context canceled", repo_.GetByUID(scope, "INBOX", 1).error()},
      {"failed to query message by filename f: context canceled",
       repo_.GetByFilename(scope, "INBOX", "f").error()},
      {"failed to query messages: context canceled", repo_.GetAllByMailbox(scope, "INBOX").error()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.want);
    // Is sees through the wrapping, so callers can test for conc::ErrCanceled without reading the
    // text.
    EXPECT_TRUE(Is(c.err, conc::ErrCanceled));
  }
  // The same caller's writes still run.
  EXPECT_FALSE(repo_.Add("INBOX", 2, "g", {}));
  EXPECT_FALSE(repo_.Remove("INBOX", 1));
  // Both writes landed: UID 1 was removed and UID 2 was added.
  EXPECT_EQ(*repo_.GetUIDs(bg_, "INBOX"), (std::unordered_set<UID>{2}));
}

// Rows inserted through a second connection skip the repository's own writes, so the range check
// has to happen when they are read.
TEST_F(RepoTest, RowsWrittenByOthersAreCheckedOnRead) {
  // UIDs are unsigned 32-bit: a value out of that range in the file is a
  // failure of the read, not a silently truncated UID.
  ExecOn(repo_.databasePath(),
         "INSERT INTO messages VALUES ('INBOX', 4294967296, 'big', '');"
         "INSERT INTO messages VALUES ('Neg', -1, 'neg', '');");
  // 4294967296 is 2^32, one past the largest UID. The conversion names the column and the value
  // under the prefix of the read that hit it.
  EXPECT_EQ(repo_.GetUIDs(bg_, "INBOX").error().Message(),
            "failed to scan UID: converting column uid value 4294967296: out of range for an "
            "unsigned 32-bit number");
  // -1 lies below the range and fails the same way, here under the scan prefix of GetAllByMailbox.
  EXPECT_EQ(repo_.GetAllByMailbox(bg_, "Neg").error().Message(),
            "failed to scan message: converting column uid value -1: out of range for an "
            "unsigned 32-bit number");
  // GetByFilename reports the same conversion failure under its query message, which includes the
  // filename asked for.
  EXPECT_EQ(repo_.GetByFilename(bg_, "Neg", "neg").error().Message(),
            "failed to query message by filename neg: converting column uid value -1: out of "
            "range for an unsigned 32-bit number");
}

}  // namespace
}  // namespace vellmoor::status::testing
