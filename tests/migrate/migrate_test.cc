// The migration's steps on real directory trees and real SQLite files, the
// storage step against the test Dovecot and, for a listing order Dovecot will
// not produce on demand, a scripted server.
#include "src/migrate/migrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "lib/sqlite/sqlite.h"
#include "src/migrate/internal.h"
#include "src/status/lock.h"
#include "tests/support/dovecot.h"
#include "tests/support/fake_imap.h"
#include "tests/support/testing.h"

namespace vellmoor::migrate {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::vellmoor::testing::Dovecot;
using ::vellmoor::testing::ErrnoIs;
using ::vellmoor::testing::ErrorIs;
using ::vellmoor::testing::HasMessage;
using ::vellmoor::testing::IsOk;
using ::vellmoor::testing::LogCapture;
using ::vellmoor::testing::ScopedEnv;
using ::vellmoor::testing::TempDir;

// The tables of a version-1 database (with message rows, without metadata)
// and of a version-2 one (metadata says 2); both still have `modseq`.
constexpr const char* kV1Schema =
    "CREATE TABLE messages (mailbox TEXT NOT NULL, uid INTEGER NOT NULL, filename TEXT NOT NULL, "
    "flags TEXT NOT NULL, modseq INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (mailbox, uid));"
    "CREATE TABLE mailbox_state (mailbox TEXT PRIMARY KEY, uidvalidity INTEGER NOT NULL, "
    "highestmodseq INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO messages VALUES ('a/b', 5, '1.x,U=5:2,S', '\\Seen', 17);";
// Appended to kV1Schema, this makes a version-2 database: the same tables and row, plus a metadata
// table whose schema_version is '2'.
constexpr const char* kV2Extra =
    "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "INSERT INTO metadata VALUES ('schema_version', '2');";

// Creates the state directory first so that SQLite can create the file inside it. The ASSERTs end
// only this helper on failure; the calling test goes on.
void Exec(const std::string& db_path, const std::string& sql) {
  fs::create_directories(fs::path(db_path).parent_path());
  Result<sqlite::Database> db =
      sqlite::Database::Open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_THAT(db, IsOk());
  ASSERT_THAT(db->Exec(sql), IsOk());
}

// Probes the five known columns in a fixed order, so the result keeps that order and lists only
// those present. A lookup error counts as absent, so an error shows up as a mismatch in the
// compared vector.
std::vector<std::string> Columns(status::Repository& repo) {
  std::vector<std::string> out;
  for (const char* c : {"mailbox", "uid", "filename", "flags", "modseq"}) {
    if (repo.HasColumn("messages", c).value_or(false)) out.push_back(c);
  }
  return out;
}

// Every test gets its own temporary tree. The account's maildir root is made under it, and the
// status database lands there too through XDG_STATE_HOME.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before any status::New call, because the database path is derived from this
    // variable.
    env_.Set("XDG_STATE_HOME", dir_.Path("state"));
    account_.Name = "acct";
    account_.LocalPath = dir_.Path("mail");
    account_.DisableTLS = true;
    // Nothing listens here: a test that must not connect fails if it does.
    account_.Server = "127.0.0.1:1";
    fs::create_directories(account_.LocalPath);
  }

  // The database path the migration itself opens for this account. Tests seed or inspect that file
  // through it.
  std::string DbPath() { return status::New(account_.Name, "").databasePath(); }

  // Runs the migration with `input` on its standard input.
  Error Migrate(const std::string& input = "\n") {
    // The whole input is written before the migration starts, and the write end is closed. Reading
    // past the input therefore hits end of file: "no line feed" yields EOF before any newline.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    int out[2];
    // The output pipe is non-blocking. When the migration wrote nothing, the read below returns -1
    // at once instead of hanging, and prompt_ ends up empty.
    EXPECT_EQ(::pipe2(out, O_NONBLOCK), 0);
    Error err = MigrateAccount(scope_, account_, logs_.logger(), Terminal{fds[0], out[1]});
    ::close(fds[0]);
    ::close(out[1]);
    // Only the first 1024 bytes of what the migration wrote are kept. That is enough for the
    // confirmation prompt the tests compare.
    char buf[1024];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    prompt_.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(out[0]);
    return err;
  }

  void Put(const std::string& rel) {
    fs::path p = fs::path(account_.LocalPath) / rel;
    fs::create_directories(p.parent_path());
    // Each file holds one byte. Only its path matters to the moves.
    std::ofstream(p) << "x";
  }
  // symlink_status makes a dangling symlink count as present, so a leftover link is not reported
  // as gone.
  bool Exists(const std::string& rel) {
    return fs::exists(fs::symlink_status(fs::path(account_.LocalPath) / rel));
  }

  conc::Scope scope_ = conc::Scope::Background();
  TempDir dir_;
  ScopedEnv env_;
  LogCapture logs_;
  config::Account account_;
  std::string prompt_;
};

// Each name is listed without a status. "a.b" and "a/b" both flatten to "a.b". The message names
// both in listing order, and the unrelated "x" and "q" are left out.
TEST(ValidateMailboxesTest, RefusesNamesThatLeaveTheTreeOrCollide) {
  auto list = [](std::vector<std::string> names) {
    std::vector<imap::ListedMailbox> out;
    for (auto& n : names) out.push_back({n, std::nullopt});
    return out;
  };
  EXPECT_THAT(validateMailboxes(list({"INBOX", "a/b", "c.d"})), IsOk());
  EXPECT_THAT(validateMailboxes(list({"INBOX", "x/../y"})),
              HasMessage("path traversal in mailbox name: x/../y"));
  EXPECT_THAT(validateMailboxes(list({"x", "a.b", "q", "a/b"})),
              HasMessage("ambiguous v1 mapping detected: mailboxes [a.b a/b] all map to V1 path "
                         "\"a.b\""));
}

// The cases share one root and run in order, so their files accumulate. The checks after the loop
// rely on the "moved, parent made" case having run.
TEST_F(MigrateTest, MovesFlattenedDirectories) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // files under the root
    std::string mailbox;
    std::string error;               // empty: success
    std::vector<std::string> after;  // must exist afterwards
    std::string log;                 // a line that must be logged
  };
  const std::string root = account_.LocalPath;
  for (const Case& c : {
           Case{"same path",
                {"INBOX/cur/m"},
                "INBOX",
                "",
                {"INBOX/cur/m"},
                "DBG v1 and v2 paths identical, no migration needed mailbox=INBOX"},
           Case{"not present locally",
                {},
                "p/q",
                "",
                {},
                "DBG Mailbox not present locally, skipping mailbox=p/q"},
           Case{"moved, parent made",
                {"Archive.2024/cur/m", "Archive.2024/new/n"},
                "Archive/2024",
                "",
                {"Archive/2024/cur/m", "Archive/2024/new/n"},
                "INF Migrating mailbox mailbox=Archive/2024 from=" + root +
                    "/Archive.2024 to=" + root + "/Archive/2024"},
           Case{"destination exists: nothing merged",
                {"r.s/cur/m", "r/s/cur/other"},
                "r/s",
                "v2 path \"" + root + "/r/s\" already exists, cannot migrate",
                {"r.s/cur/m", "r/s/cur/other"},
                ""},
       }) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : c.before) Put(f);
    // Moves one mailbox from its flattened name under root to its nested path. It returns success
    // both when the paths are equal and when nothing exists locally.
    Error err = migrateMailbox(root, c.mailbox, logs_.logger());
    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk());
    } else {
      // On failure both trees must still be there: the "destination exists" case lists its source
      // and its destination in after.
      EXPECT_THAT(err, HasMessage(c.error));
    }
    for (const std::string& f : c.after) EXPECT_TRUE(Exists(f)) << f;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs_.Has(c.log)) << c.log;
    }
  }
  // The source directory of the move is gone, and the parent Archive that the move had to create
  // has mode 0700.
  EXPECT_FALSE(Exists("Archive.2024"));
  struct stat st;
  ASSERT_EQ(::stat((root + "/Archive").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(logs_.Count("Migrating mailbox mailbox=Archive/2024"), 2);
  EXPECT_TRUE(logs_.Has("INF Successfully migrated mailbox mailbox=Archive/2024"));
}

// Guards against a plain rename(2) replacing the empty directory. The move must fail with EEXIST,
// keep the source intact, and succeed once the destination name is free.
TEST_F(MigrateTest, RenameNeverLandsOnAnEmptyDirectory) {
  // rename(2) would silently replace the empty directory.
  Put("from/cur/m");
  fs::create_directories(account_.LocalPath + "/to");
  EXPECT_THAT(renameNoReplace(account_.LocalPath + "/from", account_.LocalPath + "/to"),
              ErrnoIs(EEXIST));
  EXPECT_TRUE(Exists("from/cur/m"));
  EXPECT_THAT(renameNoReplace(account_.LocalPath + "/from", account_.LocalPath + "/moved"), IsOk());
  EXPECT_TRUE(Exists("moved/cur/m"));
}

// The first half shows that dropping the column and writing version 3 commit or fail together. The
// second half leaves a database with the column already dropped but still at version 2, which a
// full run must still finish.
TEST_F(MigrateTest, SchemaStepIsOneTransactionAndFinishesAfterAPartialRun) {
  Exec(DbPath(), std::string(kV1Schema) + kV2Extra);
  {
    // The version cannot be written: the column must stay.
    status::Repository repo = status::New(account_.Name, "");
    ASSERT_THAT(repo.Init(), IsOk());
    // The trigger aborts only the schema_version write, so the column drop inside the same step is
    // what has to roll back.
    ASSERT_THAT(repo.ExecSQL("CREATE TRIGGER no_version BEFORE INSERT ON metadata "
                             "WHEN NEW.key = 'schema_version' BEGIN SELECT RAISE(ABORT, 'disk "
                             "full'); END"),
                IsOk());
    // The error wraps outward from the trigger's text: version write, then column drop.
    EXPECT_THAT(migrateSchemaV3(repo, logs_.logger()),
                HasMessage("failed to drop modseq column: failed to set schema version: disk "
                           "full"));
    // The column is still there and the version is still 2, so the failed write undid the drop.
    EXPECT_EQ(Columns(repo),
              (std::vector<std::string>{"mailbox", "uid", "filename", "flags", "modseq"}));
    EXPECT_EQ(*repo.GetVersion(), 2);
    // The trigger is removed before the block ends, so the later full run can write the version.
    // The block also closes this handle before Migrate opens the database.
    ASSERT_THAT(repo.ExecSQL("DROP TRIGGER no_version"), IsOk());
    // An earlier build dropped the column and stopped before the version.
    ASSERT_THAT(repo.ExecSQL("ALTER TABLE messages DROP COLUMN modseq"), IsOk());
  }
  // Default input "\n" confirms the prompt. With the column already absent, the run must still
  // reach version 3.
  ASSERT_THAT(Migrate(), IsOk());
  status::Repository repo = status::New(account_.Name, "");
  ASSERT_THAT(repo.Init(), IsOk());
  EXPECT_EQ(*repo.GetVersion(), 3);
  EXPECT_EQ(Columns(repo), (std::vector<std::string>{"mailbox", "uid", "filename", "flags"}));
  EXPECT_TRUE(logs_.Has("INF Migration complete. account=acct account=acct version=3"));
}

// The server address refuses connections, and the last check finds no connect attempt in any case.
// Versions 2 and 3 finish with no storage step; 0 and 4 are refused.
TEST_F(MigrateTest, VersionsWithoutStorageStepConnectToNothing) {
  struct Case {
    std::string name;
    std::string sql;  // empty: no database yet
    std::string error;
    std::string log;
  };
  for (const Case& c : {
           Case{"new database", "", "",
                "INF Account already at target version account=acct version=3"},
           Case{"version 2", std::string(kV1Schema) + kV2Extra, "",
                "INF Removed modseq column from messages column. account=acct"},
           Case{"version 4",
                "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                "INSERT INTO metadata VALUES ('schema_version', '4');",
                "unsupported schema version: 4", ""},
           Case{"version 0",
                "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                "INSERT INTO metadata VALUES ('schema_version', '0');",
                "unsupported schema version: 0", ""},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts with no database at all. The "new database" case relies on this and is
    // taken straight to version 3.
    fs::remove_all(dir_.Path("state"));
    if (!c.sql.empty()) Exec(DbPath(), c.sql);
    Error err = Migrate();
    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_THAT(err, HasMessage(c.error));
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs_.Has(c.log)) << c.log;
    }
    // The prompt is printed even for the refused versions, so it comes before the version is
    // examined.
    EXPECT_EQ(prompt_,
              "\nWARNING: Ensure that no version of Vellmoor is currently operating on any local "
              "Maildir.\nPress Enter to continue...");
  }
  EXPECT_FALSE(logs_.Contains("Connecting to IMAP server"));
}

// The database file is still missing after the EOF. The confirmation is therefore read before the
// repository is opened or created.
TEST_F(MigrateTest, EndOfInputFailsBeforeTheRepositoryIsOpened) {
  EXPECT_THAT(Migrate("no line feed"),
              HasMessage("failed to read confirmation (is stdin available?): EOF"));
  EXPECT_FALSE(fs::exists(DbPath()));
}

// The lock is held by the test itself. Migrate must print the prompt, then fail on the lock
// without creating the database.
TEST_F(MigrateTest, HeldLockFailsAfterTheConfirmation) {
  status::Repository repo = status::New(account_.Name, "");
  Result<status::AccountLock> held = status::LockAccount(repo);
  ASSERT_THAT(held, IsOk());
  Error err = Migrate();
  EXPECT_THAT(err, ErrorIs(status::ErrAccountInUse));
  EXPECT_THAT(err, HasMessage(HasSubstr("account acct is in use by another vellmoor process")));
  EXPECT_FALSE(fs::exists(DbPath()));
  held->Release();
  // After the lock is released, the same migration succeeds. The next line then shows the
  // migration released its own lock.
  EXPECT_THAT(Migrate(), IsOk());
  EXPECT_THAT(status::LockAccount(repo), IsOk());  // released again
}

// Uses the shared Dovecot with a new user per test. It creates four mailboxes and seeds a
// version-1 database, so a run has to do the storage step.
class StorageStepTest : public MigrateTest {
 protected:
  void SetUp() override {
    MigrateTest::SetUp();
    Dovecot& dovecot = Dovecot::Shared();
    account_.Server = dovecot.PlainAddress();
    account_.Username = dovecot.NewUser();
    account_.PasswordCmd = {"echo", Dovecot::Password()};
    // Setup traffic goes to quiet_ so that logs_ holds only what the migration logs.
    auto c = imap::Connect(scope_, account_.Server, account_.Username, Dovecot::Password(), false,
                           std::nullopt, quiet_.logger());
    ASSERT_THAT(c, IsOk());
    for (const char* m : {"c", "a/b", "Archive/2024", "Archive/2023"}) {
      ASSERT_THAT((*c)->CreateMailbox(scope_, m), IsOk());
    }
    (*c)->Close();
    Exec(DbPath(), kV1Schema);
  }
  LogCapture quiet_;
};

// INBOX and c keep their paths. a.b and the two Archive.* directories move to nested paths.
TEST_F(StorageStepTest, MovesEveryListedMailboxThenDropsTheColumn) {
  for (const char* f :
       {"INBOX/cur/i", "c/cur/c", "a.b/cur/ab", "Archive.2024/new/n", "Archive.2023/cur/o"}) {
    Put(f);
  }
  ASSERT_THAT(Migrate(), IsOk());
  for (const char* f :
       {"INBOX/cur/i", "c/cur/c", "a/b/cur/ab", "Archive/2024/new/n", "Archive/2023/cur/o"}) {
    EXPECT_TRUE(Exists(f)) << f;
  }
  EXPECT_FALSE(Exists("a.b"));
  EXPECT_FALSE(Exists("Archive.2024"));
  // The count of 7 is INBOX, c, a, a/b, Archive, Archive/2024 and Archive/2023. The server creates
  // the two parents itself.
  for (const char* line : {
           "INF Connecting to IMAP server account=acct server=",
           "INF Discovered mailboxes account=acct count=7",  // with the parents a and Archive
           "DBG v1 and v2 paths identical, no migration needed account=acct mailbox=INBOX",
           "INF Storage migration completed successfully account=acct",
           "INF Migration complete. account=acct account=acct version=3",
       }) {
    EXPECT_TRUE(logs_.Contains(line)) << line;
  }
  status::Repository repo = status::New(account_.Name, "");
  ASSERT_THAT(repo.Init(), IsOk());
  EXPECT_EQ(*repo.GetVersion(), 3);
  EXPECT_EQ(Columns(repo), (std::vector<std::string>{"mailbox", "uid", "filename", "flags"}));
  // The rows survive the column drop.
  auto row = repo.GetByUID(scope_, "a/b", 5);
  ASSERT_THAT(row, IsOk());
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->Filename, "1.x,U=5:2,S");
}

// Both runs start from version 1. The failed first run leaves that version in place, which is why
// the second run does the storage step again.
TEST_F(StorageStepTest, AnInterruptedRunRunsAgainAndFinishes) {
  // Killed between two moves: a/b moved, Archive.2024 not yet; an empty
  // directory stands where Archive/2023 goes.
  for (const char* f : {"a/b/cur/ab", "Archive.2024/cur/n", "Archive.2023/cur/o"}) Put(f);
  // The empty directory sits where Archive.2023 must go, which makes the first run fail on that
  // mailbox.
  fs::create_directories(account_.LocalPath + "/Archive/2023");
  Error err = Migrate();
  // The mailbox error is wrapped with its name and the instruction to keep the log.
  EXPECT_THAT(err, HasMessage(HasSubstr("failed to migrate mailbox \"Archive/2023\": v2 path \"" +
                                        account_.LocalPath +
                                        "/Archive/2023\" already exists, "
                                        "cannot migrate \u2014 KEEP THE ENTIRE LOG OUTPUT")));
  EXPECT_TRUE(Exists("Archive.2023/cur/o"));  // not merged into the empty directory
  {
    status::Repository repo = status::New(account_.Name, "");
    ASSERT_THAT(repo.Init(), IsOk());
    EXPECT_EQ(*repo.GetVersion(), 1);
  }
  // Once the blocking directory is gone, the rerun moves what is left. a/b is found already nested
  // and is skipped as not present locally.
  fs::remove(account_.LocalPath + "/Archive/2023");
  ASSERT_THAT(Migrate(), IsOk());
  for (const char* f : {"a/b/cur/ab", "Archive/2024/cur/n", "Archive/2023/cur/o"}) {
    EXPECT_TRUE(Exists(f)) << f;
  }
  EXPECT_TRUE(logs_.Has("DBG Mailbox not present locally, skipping account=acct mailbox=a/b"));
}

// A child listed before its parent must not leave the parent's new directory
// in the parent's way (the server decides the order; Dovecot's cannot be
// chosen, so a scripted server lists them).
TEST_F(MigrateTest, ParentMovesBeforeItsChildWhateverTheListingOrder) {
  ::vellmoor::testing::FakeImapServer server;
  // The scripted server replaces the refusing address. Migrate runs on another thread, because
  // this thread has to answer it.
  account_.Server = server.Address();
  Exec(DbPath(), kV1Schema);
  for (const char* f : {"x.y/cur/parent", "x.y.z/cur/child"}) Put(f);
  auto run = std::async(std::launch::async, [&] { return Migrate(); });
  ASSERT_TRUE(server.Accept());
  // Reads one client command and returns its tag so the reply can be tagged to match. It is
  // evaluated before each Send below, so every reply follows its command.
  auto command = [&] {
    std::string tag;
    EXPECT_TRUE(server.ReadCommand(&tag));
    return tag;
  };
  server.Send("* OK [CAPABILITY IMAP4rev1 UIDPLUS NOTIFY QRESYNC] ready\r\n");
  server.Send("* ENABLED QRESYNC\r\n" + command() + " OK\r\n");
  // The child x/y/z is listed before its parent x/y. The parent must still move first, or the
  // child's new directories would sit at x/y.
  server.Send("* LIST () \"/\" x/y/z\r\n* LIST () \"/\" x/y\r\n" + command() + " OK\r\n");
  ASSERT_THAT(run.get(), IsOk());
  EXPECT_TRUE(Exists("x/y/cur/parent"));
  EXPECT_TRUE(Exists("x/y/z/cur/child"));
  // In the expected order each parent precedes its descendants. q, listed before a, stays ahead of
  // it.
  EXPECT_THAT(moveOrder({{"a/b/c", {}}, {"q", {}}, {"a/b", {}}, {"a", {}}}),
              ::testing::ElementsAre("q", "a", "a/b", "a/b/c"));
}

}  // namespace
}  // namespace vellmoor::migrate
