// The maintenance modes through the executable itself: -m with databases of
// the older schemas, a flattened tree and a confirmation on standard input;
// -i against the test Dovecot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/proc/proc.h"
#include "lib/sqlite/sqlite.h"
#include "src/imap/imap.h"
#include "src/status/lock.h"
#include "src/status/status.h"
#include "tests/support/dovecot.h"
#include "tests/support/process.h"
#include "tests/support/testing.h"

namespace vellmoor {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::vellmoor::testing::Dovecot;
using ::vellmoor::testing::IsOk;
using ::vellmoor::testing::Ran;
using ::vellmoor::testing::RunVellmoor;
using ::vellmoor::testing::TempDir;

// Written to standard error before each account is migrated; the test with two accounts expects it
// twice in a row.
const std::string kPrompt =
    "\nWARNING: Ensure that no version of Vellmoor is currently operating on any local "
    "Maildir.\nPress Enter to continue...";

// The first schema: messages still carry a modseq column and per-mailbox state has its own table.
// The one row names the file that the first test puts in the flattened directory.
constexpr const char* kV1Schema =
    "CREATE TABLE messages (mailbox TEXT NOT NULL, uid INTEGER NOT NULL, filename TEXT NOT NULL, "
    "flags TEXT NOT NULL, modseq INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (mailbox, uid));"
    "CREATE TABLE mailbox_state (mailbox TEXT PRIMARY KEY, uidvalidity INTEGER NOT NULL, "
    "highestmodseq INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO messages VALUES ('Archive/2024', 5, '1.x,U=5:2,S', '\\Seen', 17);";
// Appended to the first schema, it gives a version 2 database, which has a metadata table holding
// the version.
constexpr const char* kV2Extra =
    "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "INSERT INTO metadata VALUES ('schema_version', '2');";

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is the child's whole environment. The state directory inside the temporary directory
    // makes the executable use the same databases that DbPath names, and an empty NO_COLOR keeps
    // escape codes out of the compared lines.
    env_ = {"NO_COLOR=", "XDG_STATE_HOME=" + dir_.Path("state"), "PATH=/usr/bin:/bin"};
  }

  // An account block on the test Dovecot for a new user.
  std::string Account(const std::string& name, const std::string& user) {
    // Doubled braces are literal braces in the format string; the password is read through an echo
    // command.
    return fmt::format(
        "account {} {{\n  server {}\n  username {}\n  password-cmd echo {}\n  local-path {}\n"
        "  disable-tls\n}}\n",
        name, Dovecot::Shared().PlainAddress(), user, Dovecot::Password(), Root(name));
  }
  std::string Root(const std::string& account) { return dir_.Path("mail/" + account); }

  std::string WriteConfig(const std::string& text) {
    const std::string path = dir_.Path("config.scfg");
    std::ofstream(path) << text;
    return path;
  }

  std::string DbPath(const std::string& account) {
    // Asks the status package for the path, so the test and the executable agree on it.
    return status::New(account, dir_.Path("state")).databasePath();
  }

  void MakeDb(const std::string& account, const std::string& sql) {
    // The database directory may not exist yet, and opening with the create flag does not make
    // directories.
    fs::create_directories(fs::path(DbPath(account)).parent_path());
    Result<sqlite::Database> db =
        sqlite::Database::Open(DbPath(account), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_THAT(db, IsOk());
    ASSERT_THAT(db->Exec(sql), IsOk());
  }

  // What the sqlite3 shell prints for `sql` on the account's database.
  std::string Shell(const std::string& account, const std::string& sql) {
    proc::Command cmd;
    cmd.argv = {"sqlite3", DbPath(account), sql};
    Result<proc::Outcome> out = proc::Run(cmd);
    EXPECT_THAT(out, IsOk());
    // A failed run is already recorded as a test failure; the empty string only lets the caller go
    // on.
    if (!out) return "";
    EXPECT_TRUE(out->Succeeded()) << out->err;
    return out->out;
  }

  Ran Vellmoor(const std::vector<std::string>& args, const std::string& input = "") {
    // Standard error is captured apart from the log so that the confirmation prompts can be
    // compared exactly.
    return RunVellmoor(env_, args, proc::Stderr::kCapture, input);
  }

  TempDir dir_;
  std::vector<std::string> env_;
};

TEST_F(MaintenanceTest, MigratesVersion1WithAFlattenedTreeAfterConfirmation) {
  // A fresh server account, which then gets the mailbox that the database row refers to.
  const std::string user = Dovecot::Shared().NewUser();
  {
    auto c = imap::Connect(conc::Scope::Background(), Dovecot::Shared().PlainAddress(), user,
                           Dovecot::Password(), false, std::nullopt, log::Logger());
    ASSERT_THAT(c, IsOk());
    ASSERT_THAT((*c)->CreateMailbox(conc::Scope::Background(), "Archive/2024"), IsOk());
    (*c)->Close();
  }
  MakeDb("acct", kV1Schema);
  // A dot-separated directory name stands for the nested mailbox; the migration is expected to
  // move it into nested directories.
  fs::create_directories(Root("acct") + "/Archive.2024/cur");
  std::ofstream(Root("acct") + "/Archive.2024/cur/1.x,U=5:2,S") << "Subject: x\n\nx\n";
  const std::string config = WriteConfig(Account("acct", user));

  // One newline answers the single confirmation prompt.
  Ran r = Vellmoor({"-m", "-c", config}, "\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, kPrompt);
  for (const std::string& line : {
           std::string("INF Running status database schema migration."),
           std::string("INF Starting migration for account account=acct"),
           "INF Migrating mailbox account=acct mailbox=Archive/2024 from=" + Root("acct") +
               "/Archive.2024 to=" + Root("acct") + "/Archive/2024",
           std::string("INF Storage migration completed successfully account=acct"),
           std::string("INF Migration complete. account=acct account=acct version=3"),
           std::string("INF All accounts migrated successfully"),
       }) {
    // Contains checks only that each line is present, not the order of the lines.
    EXPECT_THAT(r.lines, Contains(line));
  }
  EXPECT_TRUE(fs::exists(Root("acct") + "/Archive/2024/cur/1.x,U=5:2,S"));
  EXPECT_FALSE(fs::exists(Root("acct") + "/Archive.2024"));

  EXPECT_EQ(Shell("acct", "SELECT value FROM metadata WHERE key = 'schema_version'"), "3\n");
  // Version 3 drops the modseq column from messages.
  EXPECT_EQ(Shell("acct", "SELECT name FROM pragma_table_info('messages')"),
            "mailbox\nuid\nfilename\nflags\n");
  EXPECT_EQ(Shell("acct", "PRAGMA integrity_check"), "ok\n");
  // What the daemon checks before it starts an account.
  status::Repository repo = status::New("acct", dir_.Path("state"));
  // value_or(0) makes a missing version fail the comparison instead of throwing.
  ASSERT_THAT(repo.Init(), IsOk());
  EXPECT_EQ(repo.GetVersion().value_or(0), 3);
}

TEST_F(MaintenanceTest, EachAccountNeedsItsOwnLineAndEndOfInputRefuses) {
  // Two accounts at version 2 (no connection needed); one line on standard
  // input: the first is migrated, the second prompt meets the end of input.
  MakeDb("first", std::string(kV1Schema) + kV2Extra);
  MakeDb("second", std::string(kV1Schema) + kV2Extra);
  const std::string config = WriteConfig(
      "account first {\n server 127.0.0.1:1\n local-path /nonexistent/first\n}\n"
      "account second {\n server 127.0.0.1:1\n local-path /nonexistent/second\n}\n");

  Ran r = Vellmoor({"-m", "-c", config}, "\n");
  // The exit status is 1 because the second account fails, even though the first succeeded.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kPrompt + kPrompt);
  EXPECT_THAT(r.lines, Contains("INF Migration complete. account=first account=first version=3"));
  // The end of input at the second prompt is reported as an EOF error and is the last line logged.
  EXPECT_EQ(r.lines.back(),
            "ERR Migration failed account=second error=\"failed to read confirmation (is stdin "
            "available?): EOF\"");
  EXPECT_EQ(Shell("first", "SELECT value FROM metadata WHERE key = 'schema_version'"), "3\n");
  // The refused account keeps its version 2 database.
  EXPECT_EQ(Shell("second", "SELECT value FROM metadata WHERE key = 'schema_version'"), "2\n");
  // Going from version 2 needs no server, so no connection is attempted, which is why the
  // unreachable address does no harm.
  EXPECT_FALSE(r.out.find("Connecting to IMAP server") != std::string::npos);
}

TEST_F(MaintenanceTest, IndexesAgainstTheServerAndRefusesALockedAccount) {
  const std::string user = Dovecot::Shared().NewUser();
  UID uid = 0;
  {
    auto c = imap::Connect(conc::Scope::Background(), Dovecot::Shared().PlainAddress(), user,
                           Dovecot::Password(), false, std::nullopt, log::Logger());
    ASSERT_THAT(c, IsOk());
    auto appended = (*c)->AppendMessage(conc::Scope::Background(), "INBOX", {"\\Seen"},
                                        "Subject: x\r\n\r\nx\r\n");
    ASSERT_THAT(appended, IsOk());
    uid = *appended;
    (*c)->Close();
  }
  fs::create_directories(Root("acct") + "/INBOX/cur");
  // The U= part of the name carries the UID the server gave the appended message, which indexing
  // compares with the server.
  std::ofstream(Root("acct") + fmt::format("/INBOX/cur/1.x,U={}:2,S", uid)) << "Subject: x\n\nx\n";
  const std::string config = WriteConfig(Account("acct", user));

  {
    // Another process holds the account (this test is one, for the child).
    status::Repository repo = status::New("acct", dir_.Path("state"));
    // While the test process holds this lock, the child must refuse the account.
    Result<status::AccountLock> held = status::LockAccount(repo);
    ASSERT_THAT(held, IsOk());
    Ran locked = Vellmoor({"-i", "-c", config});
    EXPECT_EQ(locked.status, 1);
    // The error names the lock file, which sits next to the database with a .lock suffix.
    EXPECT_EQ(locked.lines.back(),
              "ERR Indexing failed account=acct error=\"account acct is in use by another "
              "vellmoor process (lock file " +
                  DbPath("acct") + ".lock)\"");
  }

  // The lock is released at the end of the block above, so indexing now runs.
  Ran r = Vellmoor({"-i", "-c", config});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.lines, Contains("INF Indexing status from local Maildir"));
  EXPECT_THAT(r.lines,
              Contains("INF Account indexed account=acct identical=1 mismatched=0 missing=0"));
  EXPECT_EQ(r.lines.back(), "INF All accounts indexed");
  // The sqlite3 shell separates columns with a bar; the flags column holds the stored flag text.
  EXPECT_EQ(Shell("acct", "SELECT uid, filename, flags FROM messages"),
            fmt::format("{}|1.x,U={}:2,S|\\Seen\n", uid, uid));
}

}  // namespace
}  // namespace vellmoor
