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
  sqlite::Database db;
  Error err = sqlite::Database::Open(db_path, SQLITE_OPEN_READWRITE, &db);
  EXPECT_FALSE(err) << err.Message();
  sqlite::Statement st;
  err = db.Prepare(sql, &st);
  EXPECT_FALSE(err) << err.Message();
  if (err) return "";
  err = st.StepRow();
  if (Is(err, sqlite::ErrNoRows)) return "";
  EXPECT_FALSE(err) << err.Message();
  return st.ColumnText(0);
}

// Runs statements on the database file through a connection of its own.
inline void ExecOn(const std::string& db_path, const std::string& sql) {
  sqlite::Database db;
  Error err = sqlite::Database::Open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db);
  ASSERT_FALSE(err) << err.Message();
  err = db.Exec(sql);
  ASSERT_FALSE(err) << err.Message();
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
