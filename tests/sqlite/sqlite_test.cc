#include "lib/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vellmoor::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sqlite_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_FALSE(Database::Open(dir_ + "/t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db_));
    ASSERT_FALSE(
        db_.Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);"
                 "INSERT INTO t VALUES (1, 'one'), (2, 'two');"));
  }
  void TearDown() override {
    EXPECT_FALSE(db_.Close());
    std::filesystem::remove_all(dir_);
  }

  int Count() {
    Statement st;
    EXPECT_FALSE(db_.Prepare("SELECT COUNT(*) FROM t", &st));
    EXPECT_FALSE(st.StepRow());
    return static_cast<int>(st.ColumnInt64(0));
  }

  std::string dir_;
  Database db_;
};

TEST_F(SqliteTest, BindsPositionallyAndReadsRows) {
  Statement ins;
  ASSERT_FALSE(db_.Prepare("INSERT INTO t (k, v) VALUES (?, ?)", &ins));
  // The empty text is text, not NULL; text with a NUL byte keeps its length.
  ASSERT_FALSE(ins.BindAll(3, std::string_view()));
  ASSERT_FALSE(ins.Run());
  EXPECT_EQ(db_.Changes(), 1);
  ins.Reset();
  ASSERT_FALSE(ins.BindAll(-4, std::string("a\0b", 3)));
  ASSERT_FALSE(ins.Run());

  Statement st;
  ASSERT_FALSE(db_.Prepare("SELECT k, v, typeof(v) FROM t WHERE k > ? ORDER BY k", &st));
  ASSERT_FALSE(st.BindAll(-10));
  std::vector<std::string> got;
  bool row = false;
  while (true) {
    ASSERT_FALSE(st.Step(&row));
    if (!row) break;
    got.push_back(std::to_string(st.ColumnInt64(0)) + "=" + st.ColumnText(1) + "/" +
                  st.ColumnText(2));
  }
  EXPECT_EQ(got, (std::vector<std::string>{std::string("-4=a\0b/text", 11), "1=one/text",
                                           "2=two/text", "3=/text"}));
  EXPECT_EQ(st.ColumnName(1), "v");
}

TEST_F(SqliteTest, SingleRowReadWithoutRowIsErrNoRows) {
  Statement st;
  ASSERT_FALSE(db_.Prepare("SELECT v FROM t WHERE k = ?", &st));
  ASSERT_FALSE(st.BindAll(99));
  EXPECT_TRUE(Is(st.StepRow(), ErrNoRows));
}

TEST_F(SqliteTest, FailuresCarryTheEngineMessageAndCode) {
  Statement st;
  ASSERT_FALSE(db_.Prepare("INSERT INTO t (k, v) VALUES (1, 'again')", &st));
  Error err = st.Run();
  EXPECT_EQ(err.Message(), "UNIQUE constraint failed: t.k");
  EXPECT_TRUE(IsCode(Wrap(err, "context"), SQLITE_CONSTRAINT));
  EXPECT_EQ(As<EngineError>(err)->extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);

  err = db_.Exec("SELECT * FROM missing");
  EXPECT_EQ(err.Message(), "no such table: missing");
  EXPECT_EQ(db_.Prepare("BOGUS", &st).Message(), "near \"BOGUS\": syntax error");

  Database other;
  err = Database::Open(dir_ + "/no/such/dir/x.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                       &other);
  EXPECT_EQ(err.Message(), "unable to open database file");
  EXPECT_TRUE(IsCode(err, SQLITE_CANTOPEN));
  EXPECT_FALSE(other.is_open());
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    Transaction tx;
    ASSERT_FALSE(Transaction::Begin(&db_, &tx));
    ASSERT_FALSE(db_.Exec("DELETE FROM t"));
    EXPECT_EQ(Count(), 0);
  }
  EXPECT_EQ(Count(), 2);
  EXPECT_TRUE(db_.autocommit());

  Transaction tx;
  ASSERT_FALSE(Transaction::Begin(&db_, &tx));
  ASSERT_FALSE(db_.Exec("DELETE FROM t WHERE k = 1"));
  ASSERT_FALSE(tx.Commit());
  EXPECT_FALSE(tx.Rollback());  // nothing open any more
  EXPECT_EQ(Count(), 1);
}

TEST_F(SqliteTest, CachedStatementComesBackResetAndUnbound) {
  Statement* st = nullptr;
  ASSERT_FALSE(db_.PrepareCached("SELECT count(?) FROM t", &st));
  ASSERT_FALSE(st->BindAll(1));
  ASSERT_FALSE(st->StepRow());
  EXPECT_EQ(st->ColumnInt64(0), 2);
  Statement* again = nullptr;
  ASSERT_FALSE(db_.PrepareCached("SELECT count(?) FROM t", &again));
  EXPECT_EQ(again, st);
  ASSERT_FALSE(again->StepRow());
  EXPECT_EQ(again->ColumnInt64(0), 0);  // count(NULL): the binding is gone
}

TEST_F(SqliteTest, ProgressHandlerInterruptsLongStatement) {
  int calls = 0;
  db_.SetProgressHandler(100, [&] { return ++calls >= 3; });
  Statement st;
  ASSERT_FALSE(
      db_.Prepare("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                  "SELECT max(x) FROM (SELECT x FROM c LIMIT 10000000)",
                  &st));
  Error err = st.StepRow();
  EXPECT_TRUE(IsCode(err, SQLITE_INTERRUPT)) << err.Message();
  EXPECT_EQ(err.Message(), "interrupted");
  EXPECT_EQ(calls, 3);
  db_.SetProgressHandler(0, nullptr);
  EXPECT_EQ(Count(), 2);
}

}  // namespace
}  // namespace vellmoor::sqlite
