// A status repository in a fresh temporary state directory, and a second
// connection of the test's own to look at (or prepare) the database file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lib/sqlite/sqlite.h"
#include "src/status/status.h"
#include "tests/support/testing.h"

namespace vellmoor::status::testing {

using ::vellmoor::testing::ErrorOf;
using ::vellmoor::testing::TempDir;

// Runs `sql` on the database file through a connection of its own and returns
// the first column of the first row as text ("" when there is no row).
inline std::string QueryText(const std::string& db_path, const std::string& sql) {
  Result<sqlite::Database> db = sqlite::Database::Open(db_path, SQLITE_OPEN_READWRITE);
  EXPECT_THAT(db, ::vellmoor::testing::IsOk());
  if (!db) return "";
  Result<sqlite::Statement> st = db->Prepare(sql);
  EXPECT_THAT(st, ::vellmoor::testing::IsOk());
  if (!st) return "";
  Error err = st->StepRow();
  if (Is(err, sqlite::ErrNoRows)) return "";
  EXPECT_THAT(err, ::vellmoor::testing::IsOk());
  return st->ColumnText(0);
}

// Runs statements on the database file through a connection of its own.
inline void ExecOn(const std::string& db_path, const std::string& sql) {
  Result<sqlite::Database> db =
      sqlite::Database::Open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_THAT(db, ::vellmoor::testing::IsOk());
  ASSERT_THAT(db->Exec(sql), ::vellmoor::testing::IsOk());
}

// A repository for account "acct" opened in a temporary state directory.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = repo_.Init();
    ASSERT_FALSE(err) << err.Message();
  }

  std::string Query(const std::string& sql) { return QueryText(repo_.databasePath(), sql); }

  TempDir dir_;
  Repository repo_ = New("acct", dir_.path());
  conc::Scope bg_ = conc::Scope::Background();
};

}  // namespace vellmoor::status::testing
