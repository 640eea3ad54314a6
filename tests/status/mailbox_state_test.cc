// Mailbox state (UIDVALIDITY, HIGHESTMODSEQ), schema version and free SQL.
#include <gtest/gtest.h>

#include <limits>

#include "tests/status/fixture.h"

namespace vellmoor::status::testing {
namespace {

// The test takes one mailbox through first sight, a repeat of the same value and a conflicting
// value. Only the first EnsureUIDValidity call writes anything; every later call compares against
// what it stored.
TEST_F(RepoTest, UIDValidityRecordedOnFirstSightThenCompared) {
  // Before any call the mailbox has no state row. GetUIDValidity reads as an empty optional, while
  // GetHighestModSeq reads as 0 rather than failing.
  EXPECT_EQ(*repo_.GetUIDValidity("INBOX"), std::nullopt);
  EXPECT_EQ(*repo_.GetHighestModSeq("INBOX"), 0u);

  ASSERT_FALSE(repo_.EnsureUIDValidity("INBOX", 5));
  EXPECT_EQ(*repo_.GetUIDValidity("INBOX"), 5u);
  // The state row that EnsureUIDValidity creates starts with highestmodseq 0, the column's
  // default, read here straight from the file.
  EXPECT_EQ(Query("SELECT highestmodseq FROM mailbox_state WHERE mailbox = 'INBOX'"), "0");
  // The expected value 0 matches the fresh row, so the compare-and-set succeeds and stores 10.
  ASSERT_FALSE(repo_.SetHighestModSeq("INBOX", 10, 0));
  EXPECT_FALSE(repo_.EnsureUIDValidity("INBOX", 5));  // same value: nothing changes
  // The repeated EnsureUIDValidity kept the HIGHESTMODSEQ written before it instead of resetting
  // the row.
  EXPECT_EQ(*repo_.GetHighestModSeq("INBOX"), 10u);

  // A mismatch comes back as an error. Wrap puts its own text in front and keeps the typed error
  // reachable, which the As lookup below needs.
  Error err = Wrap(repo_.EnsureUIDValidity("INBOX", 7), "UIDValidity validation failed");
  EXPECT_EQ(err.Message(),
            "UIDValidity validation failed: UIDValidity mismatch for mailbox INBOX: server has 7 "
            "but database has 5");
  // As finds the UIDValidityMismatchError through the wrapping, so callers read the mailbox and
  // both values without parsing the message.
  const auto* mismatch = As<UIDValidityMismatchError>(err);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Mailbox, "INBOX");
  EXPECT_EQ(mismatch->Stored, 5u);
  EXPECT_EQ(mismatch->Server, 7u);
  // A mismatch never overwrites the stored value: it stays 5 even though the server reported 7.
  EXPECT_EQ(*repo_.GetUIDValidity("INBOX"), 5u);

  // The whole unsigned range.
  ASSERT_FALSE(repo_.EnsureUIDValidity("Max", 4294967295u));
  // 4294967295 is the largest unsigned 32-bit value; it is stored and read back without loss.
  EXPECT_EQ(*repo_.GetUIDValidity("Max"), 4294967295u);
}

// SetHighestModSeq(mailbox, new, expected) writes only when the stored value equals expected. An
// equal new value also counts as a success.
TEST_F(RepoTest, HighestModSeqCompareAndSet) {
  ASSERT_FALSE(repo_.EnsureUIDValidity("INBOX", 1));
  ASSERT_FALSE(repo_.SetHighestModSeq("INBOX", 10, 0));
  ASSERT_FALSE(repo_.SetHighestModSeq("INBOX", 10, 10));  // same value, still a success

  // The caller expected 4 but 10 is stored, so the call fails naming both values, and the next
  // line shows 10 kept.
  EXPECT_EQ(repo_.SetHighestModSeq("INBOX", 20, 4).Message(),
            "MODSEQ changed since read: expected 4, found 10");
  EXPECT_EQ(*repo_.GetHighestModSeq("INBOX"), 10u);
  // A mailbox without a state row is an error, not an implicit insert, and the row count below
  // stays 1.
  EXPECT_EQ(repo_.SetHighestModSeq("Nowhere", 1, 0).Message(),
            "mailbox Nowhere not found in mailbox_state table");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM mailbox_state"), "1");

  // Values above the engine's signed range round-trip and compare exactly.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // kHalf is 2^63, one past the largest signed 64-bit value, so it is the smallest value that has
  // to survive the engine's signed storage.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  ASSERT_FALSE(repo_.SetHighestModSeq("INBOX", kHalf, 10));
  EXPECT_EQ(*repo_.GetHighestModSeq("INBOX"), kHalf);
  // The compare against kHalf succeeds only if 2^63 came back exactly as written, with no change
  // of sign.
  ASSERT_FALSE(repo_.SetHighestModSeq("INBOX", kMax, kHalf));
  EXPECT_EQ(*repo_.GetHighestModSeq("INBOX"), kMax);
  // kMax - 1 differs from the stored kMax by one. The failure shows both as full unsigned
  // decimals, not as negative numbers.
  EXPECT_EQ(repo_.SetHighestModSeq("INBOX", 1, kMax - 1).Message(),
            "MODSEQ changed since read: expected 18446744073709551614, found "
            "18446744073709551615");
}

// ResetMailbox replaces a mailbox's rows, its UIDVALIDITY and its HIGHESTMODSEQ in one step, or
// leaves all of them as they were.
TEST_F(RepoTest, ResetMailbox) {
  ASSERT_FALSE(repo_.EnsureUIDValidity("INBOX", 5));
  ASSERT_FALSE(repo_.SetHighestModSeq("INBOX", 42, 0));
  ASSERT_FALSE(repo_.Add("INBOX", 1, "old1", {}));
  ASSERT_FALSE(repo_.Add("INBOX", 2, "old2", {"\\Seen"}));
  ASSERT_FALSE(repo_.Add("Other", 1, "keep", {}));

  // Two records with one UID: nothing changes.
  Error err = repo_.ResetMailbox("INBOX", 9, {{7, "a", {}}, {8, "b", {}}, {7, "c", {}}});
  // The error names the repeated UID 7. The checks below show that the old UIDs, UIDVALIDITY 5 and
  // HIGHESTMODSEQ 42 all survive, so the records inserted before the failure left no trace.
  EXPECT_EQ(err.Message(),
            "failed to insert message 7: UNIQUE constraint failed: messages.mailbox, messages.uid");
  EXPECT_EQ(*repo_.GetUIDs(bg_, "INBOX"), (std::unordered_set<UID>{1, 2}));
  EXPECT_EQ(*repo_.GetUIDValidity("INBOX"), 5u);
  EXPECT_EQ(*repo_.GetHighestModSeq("INBOX"), 42u);

  // The flags are passed unsorted and read back sorted by byte, so "\\Answered" comes before
  // "\\Seen".
  ASSERT_FALSE(repo_.ResetMailbox("INBOX", 9, {{7, "a:2,S", {"\\Seen", "\\Answered"}}}));
  EXPECT_EQ(*repo_.GetUIDs(bg_, "INBOX"), (std::unordered_set<UID>{7}));
  EXPECT_EQ(**repo_.GetByUID(bg_, "INBOX", 7),
            (MessageStatus{7, "a:2,S", {"\\Answered", "\\Seen"}}));
  EXPECT_EQ(*repo_.GetUIDValidity("INBOX"), 9u);
  // A successful reset sets HIGHESTMODSEQ back to 0 as well as storing the new UIDVALIDITY.
  EXPECT_EQ(*repo_.GetHighestModSeq("INBOX"), 0u);

  // An empty record list still clears the mailbox's rows and records the new UIDVALIDITY 10.
  ASSERT_FALSE(repo_.ResetMailbox("INBOX", 10, {}));
  EXPECT_TRUE(repo_.GetUIDs(bg_, "INBOX")->empty());
  EXPECT_EQ(*repo_.GetUIDValidity("INBOX"), 10u);
  ASSERT_FALSE(repo_.ResetMailbox("New", 3, {}));  // a mailbox without state row gets one
  EXPECT_EQ(*repo_.GetUIDValidity("New"), 3u);
  // Resetting INBOX and New leaves the rows of other mailboxes untouched.
  EXPECT_EQ(*repo_.GetUIDs(bg_, "Other"), (std::unordered_set<UID>{1}));
}

// GetVersion parses the text in metadata's schema_version row. Each case writes that text through
// a second connection, then reads it back through the repository.
TEST_F(RepoTest, SchemaVersionText) {
  struct Case {
    std::string stored;
    std::int64_t want;
    std::string want_err;
  } cases[] = {
      {"3", 3, ""},
      {"2", 2, ""},
      {" +12abc", 12, ""},  // scanf-like: blanks, a sign, digits, the rest ignored
      {"-1", -1, ""},
      {"abc", 0, "invalid schema version \"abc\": expected integer"},
      {"", 0, "invalid schema version \"\": unexpected EOF"},
      {"-", 0, "invalid schema version \"-\": expected integer"},
      {"99999999999", 99999999999, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775808", 0,
       "invalid schema version \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0,
       "invalid schema version \"-9223372036854775809\": value out of range"},
  };
  for (const auto& c : cases) {
    // The stored text goes into the statement as a quoted literal, so no case may contain a single
    // quote.
    ExecOn(repo_.databasePath(),
           "UPDATE metadata SET value = '" + c.stored + "' WHERE key = 'schema_version'");
    Result<std::int64_t> got = repo_.GetVersion();
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.stored << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.stored;
    } else {
      ASSERT_FALSE(got.has_value()) << c.stored;
      EXPECT_EQ(got.error().Message(), c.want_err);
    }
  }

  // SetSchemaVersion writes the value as decimal text, which the direct query confirms.
  ASSERT_FALSE(repo_.SetSchemaVersion(2));
  EXPECT_EQ(Query("SELECT value FROM metadata WHERE key = 'schema_version'"), "2");
  EXPECT_EQ(repo_.GetVersion().value_or(0), 2);

  ExecOn(repo_.databasePath(), "DELETE FROM metadata WHERE key = 'schema_version'");
  EXPECT_EQ(repo_.GetVersion().value_or(0), 1);  // none recorded reads as 1
}

// ExecSQL runs a text of one or more statements on the repository's own connection.
TEST_F(RepoTest, ExecSQL) {
  ASSERT_FALSE(repo_.Add("INBOX", 1, "f", {}));
  // The migration drops a column this way.
  ASSERT_FALSE(
      repo_.ExecSQL("ALTER TABLE messages ADD COLUMN modseq INTEGER;"
                    "ALTER TABLE messages DROP COLUMN modseq;"));
  // Engine errors come back under the prefix "failed to execute SQL: " followed by the engine's
  // own message.
  EXPECT_EQ(repo_.ExecSQL("BOGUS").Message(),
            "failed to execute SQL: near \"BOGUS\": syntax error");
  // Earlier statements of a failing text stay done; later ones do not run.
  EXPECT_EQ(
      repo_.ExecSQL("DELETE FROM messages; SELECT * FROM missing; DELETE FROM metadata").Message(),
      "failed to execute SQL: no such table: missing");
  // The first DELETE ran before the failing SELECT, so messages is empty.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM messages"), "0");
  // The DELETE FROM metadata after the failing statement never ran, so both rows written by Init
  // are still there.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM metadata"), "2");
}

}  // namespace
}  // namespace vellmoor::status::testing
