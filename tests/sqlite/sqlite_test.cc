/*
 * Exercises the SQLite wrapper against a fresh on-disk database in each test. The fixture makes a
 * temporary directory, opens t.db read-write with create and seeds table t with two rows, and
 * TearDown expects Close to succeed before the directory is removed. The tests cover positional
 * binding and reading rows, StepRow's ErrNoRows case, engine messages and result codes surviving
 * wrapping, rollback on destruction of an uncommitted transaction, reuse of cached statements, and
 * interruption through a progress handler.
 */
#include "lib/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/testing.h"

namespace vellmoor::sqlite {
namespace {

using ::vellmoor::testing::ErrorIs;
using ::vellmoor::testing::ErrorOf;
using ::vellmoor::testing::HasMessage;
using ::vellmoor::testing::IsOk;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sqlite_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Result<Database> db =
        Database::Open(dir_ + "/t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_THAT(db, IsOk());
    db_ = std::move(*db);
    // An Error converts to false when there is none, so ASSERT_FALSE means Exec succeeded, here
    // running both statements in the string.
    ASSERT_FALSE(
        db_.Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);"
                 "INSERT INTO t VALUES (1, 'one'), (2, 'two');"));
  }
  void TearDown() override {
    EXPECT_FALSE(db_.Close());
    std::filesystem::remove_all(dir_);
  }

  int Count() {
    Result<Statement> st = db_.Prepare("SELECT COUNT(*) FROM t");
    EXPECT_THAT(st, IsOk());
    // -1 can never be a real count, so a failed Prepare shows up as a mismatch in the caller's
    // expectation.
    if (!st) return -1;
    EXPECT_THAT(st->StepRow(), IsOk());
    return static_cast<int>(st->ColumnInt64(0));
  }

  std::string dir_;
  Database db_;
};

TEST_F(SqliteTest, BindsPositionallyAndReadsRows) {
  Result<Statement> prepared = db_.Prepare("INSERT INTO t (k, v) VALUES (?, ?)");
  ASSERT_THAT(prepared, IsOk());
  Statement& ins = *prepared;
  // The empty text is text, not NULL; text with a NUL byte keeps its length.
  ASSERT_FALSE(ins.BindAll(3, std::string_view()));
  ASSERT_FALSE(ins.Run());
  EXPECT_EQ(db_.Changes(), 1);
  ins.Reset();
  // A negative key sorts first under ORDER BY k, which is why -4 leads the results below.
  ASSERT_FALSE(ins.BindAll(-4, std::string("a\0b", 3)));
  ASSERT_FALSE(ins.Run());

  Result<Statement> query = db_.Prepare("SELECT k, v, typeof(v) FROM t WHERE k > ? ORDER BY k");
  ASSERT_THAT(query, IsOk());
  Statement& st = *query;
  // k > -10 matches all four rows; Step yields true for each row and false once none are left.
  ASSERT_FALSE(st.BindAll(-10));
  std::vector<std::string> got;
  while (true) {
    Result<bool> row = st.Step();
    ASSERT_THAT(row, IsOk());
    if (!*row) break;
    got.push_back(std::to_string(st.ColumnInt64(0)) + "=" + st.ColumnText(1) + "/" +
                  st.ColumnText(2));
  }
  // The 11-byte expected string keeps the NUL, so ColumnText must return the stored length rather
  // than stopping at the NUL.
  EXPECT_EQ(got, (std::vector<std::string>{std::string("-4=a\0b/text", 11), "1=one/text",
                                           "2=two/text", "3=/text"}));
  EXPECT_EQ(st.ColumnName(1), "v");
}

TEST_F(SqliteTest, SingleRowReadWithoutRowIsErrNoRows) {
  Result<Statement> st = db_.Prepare("SELECT v FROM t WHERE k = ?");
  ASSERT_THAT(st, IsOk());
  ASSERT_FALSE(st->BindAll(99));
  // StepRow needs a row, so an empty result becomes the ErrNoRows sentinel.
  EXPECT_THAT(st->StepRow(), ErrorIs(ErrNoRows));
}

TEST_F(SqliteTest, FailuresCarryTheEngineMessageAndCode) {
  Result<Statement> st = db_.Prepare("INSERT INTO t (k, v) VALUES (1, 'again')");
  ASSERT_THAT(st, IsOk());
  Error err = st->Run();
  EXPECT_EQ(err.Message(), "UNIQUE constraint failed: t.k");
  // IsCode still finds the primary code after Wrap adds context, and As reaches the EngineError
  // that holds the extended primary-key code.
  EXPECT_TRUE(IsCode(Wrap(err, "context"), SQLITE_CONSTRAINT));
  EXPECT_EQ(As<EngineError>(err)->extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);

  err = db_.Exec("SELECT * FROM missing");
  EXPECT_EQ(err.Message(), "no such table: missing");
  EXPECT_THAT(db_.Prepare("BOGUS"), HasMessage("near \"BOGUS\": syntax error"));

  Result<Database> other =
      Database::Open(dir_ + "/no/such/dir/x.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_THAT(other, HasMessage("unable to open database file"));
  // The missing parent directory makes opening fail, and the Result's error carries
  // SQLITE_CANTOPEN.
  EXPECT_TRUE(IsCode(ErrorOf(other), SQLITE_CANTOPEN));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    // tx is destroyed without Commit at the end of this block, which rolls back the delete and
    // puts the connection back into autocommit.
    Result<Transaction> tx = Transaction::Begin(db_);
    ASSERT_THAT(tx, IsOk());
    ASSERT_FALSE(db_.Exec("DELETE FROM t"));
    EXPECT_EQ(Count(), 0);
  }
  EXPECT_EQ(Count(), 2);
  EXPECT_TRUE(db_.autocommit());

  Result<Transaction> tx = Transaction::Begin(db_);
  ASSERT_THAT(tx, IsOk());
  ASSERT_FALSE(db_.Exec("DELETE FROM t WHERE k = 1"));
  ASSERT_FALSE(tx->Commit());
  EXPECT_FALSE(tx->Rollback());  // nothing open any more
  EXPECT_EQ(Count(), 1);
}

TEST_F(SqliteTest, CachedStatementComesBackResetAndUnbound) {
  Statement* st = db_.PrepareCached("SELECT count(?) FROM t").value_or(nullptr);
  ASSERT_NE(st, nullptr);
  ASSERT_FALSE(st->BindAll(1));
  ASSERT_FALSE(st->StepRow());
  EXPECT_EQ(st->ColumnInt64(0), 2);
  Statement* again = db_.PrepareCached("SELECT count(?) FROM t").value_or(nullptr);
  // The same SQL text yields the same Statement, which comes back reset with its bindings cleared.
  EXPECT_EQ(again, st);
  ASSERT_FALSE(again->StepRow());
  EXPECT_EQ(again->ColumnInt64(0), 0);  // count(NULL): the binding is gone
}

TEST_F(SqliteTest, ProgressHandlerInterruptsLongStatement) {
  int calls = 0;
  // The handler runs about every 100 virtual-machine steps; returning true on its third call makes
  // SQLite interrupt the statement.
  db_.SetProgressHandler(100, [&] { return ++calls >= 3; });
  Result<Statement> st = db_.Prepare(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
      "SELECT max(x) FROM (SELECT x FROM c LIMIT 10000000)");
  ASSERT_THAT(st, IsOk());
  Error err = st->StepRow();
  EXPECT_TRUE(IsCode(err, SQLITE_INTERRUPT)) << err.Message();
  EXPECT_EQ(err.Message(), "interrupted");
  EXPECT_EQ(calls, 3);
  // Removing the handler lets the following Count run to completion.
  db_.SetProgressHandler(0, nullptr);
  EXPECT_EQ(Count(), 2);
}

}  // namespace
}  // namespace vellmoor::sqlite
