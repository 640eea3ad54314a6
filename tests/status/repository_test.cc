// The database file: where it lies, how it is named, what opening it writes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/status/fixture.h"

namespace vellmoor::status::testing {
namespace {

using ::testing::StartsWith;
using ::vellmoor::testing::HasMessage;
using ::vellmoor::testing::IsOk;
using ::vellmoor::testing::ScopedEnv;

// Runs a command and returns its standard output.
std::string RunCommand(const std::string& command) {
  // popen runs the command through the shell, so the caller must quote any arguments inside the
  // command string.
  FILE* p = popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  // If the command cannot be started, the test records a failure and the helper returns empty
  // output.
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the command's wait status, and 0 means it exited with status 0. A nonzero status
  // fails the test but still returns what was read.
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

// Letters, ".", "-" and "_" survive. Every other character, and every byte of invalid UTF-8,
// becomes one "_". Underscores are trimmed from both ends, and "account" stands in when nothing is
// left, as for "___".
TEST(FileNameTest, SanitizedNames) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Work Mail", "Work_Mail"},
      {"_work_", "work"},
      {"-x-", "-x-"},
      {"a.b-c_d", "a.b-c_d"},
      {"\xe4\xbb\x95\xe4\xba\x8b", "account"},  // Japanese script only
      {"", "account"},
      {"___", "account"},
      {"caf\xc3\xa9 x", "caf__x"},  // one "_" per character, not per byte
      {"a\xff\xfe"
       "b",
       "a__b"},  // one "_" per byte of invalid UTF-8
      {"a/../b", "a_.._b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Repository::sanitizeFilename(c.name), c.want) << c.name;
  }
}

// The file name is the sanitised name, a "-", a 16-character suffix computed from the account
// name, and ".db".
TEST(FileNameTest, DatabaseFilename) {
  EXPECT_EQ(New("abc", "/s").getDatabaseFilename(), "abc-ba7816bf8f01cfea.db");

  // Names longer than 32 characters are cut to 32 before the suffix is added.
  std::string long_name = New(std::string(40, 'a'), "/s").getDatabaseFilename();
  EXPECT_EQ(long_name.substr(0, 33), std::string(32, 'a') + "-");
  // The 32 kept characters, the "-", 16 suffix characters and ".db" make 52 in all, so ".db"
  // starts at index 49.
  EXPECT_EQ(long_name.size(), 32u + 1 + 16 + 3);
  EXPECT_EQ(long_name.substr(49), ".db");
  // The cut comes after trimming, so the kept text may end in "_".
  EXPECT_EQ(New(std::string(31, 'a') + " b", "/s").getDatabaseFilename().substr(0, 33),
            std::string(31, 'a') + "_-");

  // Names that sanitise alike still get files of their own.
  std::string a = New("\xe4\xbb\x95\xe4\xba\x8b", "/s").getDatabaseFilename();
  // Both names sanitise to "account". Only the suffix, which differs between the two names, keeps
  // their files apart.
  std::string b = New("\xe6\x97\xa5\xe6\x9c\xac", "/s").getDatabaseFilename();
  EXPECT_EQ(a.substr(0, 8), "account-");
  EXPECT_NE(a, b);
}

// stateDir prefers the directory given to New, then XDG_STATE_HOME, then HOME followed by
// "/.local/state".
TEST(StateDirTest, ChoiceOfStateDirectory) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv xdg("XDG_STATE_HOME", "rel/state");
    EXPECT_EQ(New("abc", "/given").stateDir(), "/given");
    EXPECT_EQ(New("abc", "").stateDir(), "rel/state");  // relative, used unchanged
  }
  // An empty XDG_STATE_HOME counts as unset and falls through to HOME.
  ScopedEnv xdg("XDG_STATE_HOME", "");
  EXPECT_EQ(New("abc", "").stateDir(), "/home/u/.local/state");
  // The database sits in a "vellmoor" subdirectory of the state directory.
  EXPECT_EQ(New("abc", "").databasePath(), "/home/u/.local/state/vellmoor/abc-ba7816bf8f01cfea.db");
}

// Init creates the missing chain of directories under HOME, making the vellmoor directory mode
// 0700, and creates the database file inside it.
TEST(StateDirTest, InitUnderHomeCreatesPrivateDirectory) {
  TempDir tmp;
  std::string home_dir = tmp.path() + "/home/u";
  ScopedEnv home("HOME", home_dir.c_str());
  // std::nullopt unsets the variable for the scope instead of setting it to the empty string.
  ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
  Repository repo = New("abc", "");
  ASSERT_FALSE(repo.Init());
  std::string dir = home_dir + "/.local/state/vellmoor";
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(stat((dir + "/abc-ba7816bf8f01cfea.db").c_str(), &st), 0);
  EXPECT_FALSE(repo.Close());
}

// With neither variable set, the state directory is the relative ".local/state", resolved against
// the working directory when Init runs.
TEST(StateDirTest, NoHomeAndNoStateHomeUsesWorkingDirectory) {
  TempDir tmp;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  // chdir changes the directory for the whole process, so it is restored before the final check,
  // which uses an absolute path.
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
    Repository repo = New("abc", "");
    EXPECT_EQ(repo.stateDir(), ".local/state");
    EXPECT_FALSE(repo.Init());
    EXPECT_FALSE(repo.Close());
  }
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_TRUE(
      std::filesystem::exists(tmp.path() + "/.local/state/vellmoor/abc-ba7816bf8f01cfea.db"));
}

// sqlite_master keeps each definition's original text, so the expected texts carry the tabs and
// newlines of the statements that created them.
TEST_F(RepoTest, SchemaIsStoredAsWritten) {
  // The engine keeps every definition with its whitespace; these texts are
  // what every database of this schema holds.
  struct Case {
    std::string name, sql;
  } cases[] = {
      {"messages",
       "CREATE TABLE messages (\n"
       "\t\t\tmailbox TEXT NOT NULL,\n"
       "\t\t\tuid INTEGER NOT NULL,\n"
       "\t\t\tfilename TEXT NOT NULL,\n"
       "\t\t\tflags TEXT NOT NULL,\n"
       "\t\t\tPRIMARY KEY (mailbox, uid)\n"
       "\t\t)"},
      {"idx_mailbox", "CREATE INDEX idx_mailbox ON messages(mailbox)"},
      {"idx_filename", "CREATE INDEX idx_filename ON messages(mailbox, filename)"},
      {"mailbox_state",
       "CREATE TABLE mailbox_state (\n"
       "\t\t\tmailbox TEXT PRIMARY KEY,\n"
       "\t\t\tuidvalidity INTEGER NOT NULL,\n"
       "\t\t\thighestmodseq INTEGER NOT NULL DEFAULT 0\n"
       "\t\t)"},
      {"metadata",
       "CREATE TABLE metadata (\n"
       "\t\t\tkey TEXT PRIMARY KEY,\n"
       "\t\t\tvalue TEXT NOT NULL\n"
       "\t\t)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Query("SELECT sql FROM sqlite_master WHERE name = '" + c.name + "'"), c.sql);
  }
  // Init sets the database to write-ahead logging, and a new connection reads that mode back from
  // the file.
  EXPECT_EQ(Query("PRAGMA journal_mode"), "wal");
  // Init records the account name given to New in metadata.
  EXPECT_EQ(Query("SELECT value FROM metadata WHERE key = 'account_name'"), "acct");
}

// Once the repository is closed, the standalone sqlite3 shell must be able to read the file and
// its rows.
TEST_F(RepoTest, ShellOpensTheDatabase) {
  ASSERT_FALSE(repo_.Add("INBOX", 7, "a:2,S", {"\\Seen"}));
  ASSERT_FALSE(repo_.Close());
  std::string out = RunCommand(
      "sqlite3 '" + repo_.databasePath() +
      "' \"SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1, 2\""
      " 'PRAGMA journal_mode' 'SELECT * FROM messages'");
  // The shell's default list mode separates columns with "|" and ends each row with a newline.
  // ORDER BY 1, 2 fixes the order of the schema lines, and the last line shows the stored flags
  // text.
  EXPECT_EQ(out,
            "index|idx_filename\n"
            "index|idx_mailbox\n"
            "table|mailbox_state\n"
            "table|messages\n"
            "table|metadata\n"
            "wal\n"
            "INBOX|7|a:2,S|\\Seen\n");
}

// Init writes schema_version 3 for a new database or one whose messages table is empty. Rows with
// no recorded version mean version 1, and a recorded version is kept, even one recorded over rows.
TEST(InitTest, RecordsVersionOnlyWhenNoneIsRecorded) {
  const std::string v1_messages =
      "CREATE TABLE messages (mailbox TEXT NOT NULL, uid INTEGER NOT NULL, filename TEXT NOT "
      "NULL, flags TEXT NOT NULL, modseq INTEGER, PRIMARY KEY (mailbox, uid));";
  struct Case {
    std::string what, setup, want_version;
  } cases[] = {
      {"new database", "", "3"},
      {"rows, no metadata table",
       v1_messages + "INSERT INTO messages VALUES ('INBOX', 1, 'f', '', 5);", "1"},
      {"no rows, extra column", v1_messages, "3"},
      {"version recorded",
       v1_messages + "INSERT INTO messages VALUES ('INBOX', 1, 'f', '', 5);"
                     "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                     "INSERT INTO metadata VALUES ('schema_version', '2'), "
                     "('account_name', 'old');",
       "2"},
      {"version 3 recorded over rows",
       "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO metadata VALUES ('schema_version', '3');" +
           v1_messages + "INSERT INTO messages VALUES ('INBOX', 1, 'f', '', 5);",
       "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Repository repo = New("acct", tmp.path());
    // ExecOn can create the database file but not its directory, so the vellmoor directory is made
    // first; with no setup, Init makes it itself.
    if (!c.setup.empty()) {
      std::filesystem::create_directories(tmp.path() + "/vellmoor");
      ExecOn(repo.databasePath(), c.setup);
    }
    // Opening twice changes nothing but the account name.
    for (int i = 0; i < 2; ++i) {
      // The second pass reopens the same file and must keep the version while writing the account
      // name again.
      Error err = repo.Init();
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(
          QueryText(repo.databasePath(), "SELECT value FROM metadata WHERE key = 'schema_version'"),
          c.want_version);
      // Even the "old" account name stored by a setup is replaced with "acct".
      EXPECT_EQ(
          QueryText(repo.databasePath(), "SELECT value FROM metadata WHERE key = 'account_name'"),
          "acct");
      Result<std::int64_t> version = repo.GetVersion();
      ASSERT_TRUE(version.has_value());
      // GetVersion agrees with the text stored in the row.
      EXPECT_EQ(*version, std::stoi(c.want_version));
      // Closing at the end of each pass lets the next Init open the file afresh.
      ASSERT_FALSE(repo.Close());
    }
  }
}

// "Work" and "work" sanitise to different text, so the second account gets its own file, which
// starts at version 3 with no rows.
TEST(InitTest, RenamedAccountGetsNewRepository) {
  TempDir tmp;
  Repository old_repo = New("work", tmp.path());
  ASSERT_FALSE(old_repo.Init());
  ASSERT_FALSE(old_repo.Add("INBOX", 1, "f", {}));
  ASSERT_FALSE(old_repo.Close());

  Repository repo = New("Work", tmp.path());
  ASSERT_FALSE(repo.Init());
  EXPECT_NE(repo.databasePath(), old_repo.databasePath());
  EXPECT_EQ(repo.GetVersion().value_or(0), 3);
  EXPECT_TRUE(repo.GetUIDs(conc::Scope::Background(), "INBOX")->empty());
}

// Each case prepares the state directory so that one step of Init fails, then checks that step's
// message.
TEST(InitTest, Failures) {
  struct Case {
    std::string what;
    // Prepares the state directory; returns the text after the state dir
    // expected in the failure, if any.
    std::function<void(const std::string& state_dir, const std::string& db_path)> setup;
    std::function<std::string(const std::string& state_dir)> want;
  } cases[] = {
      {"state directory is a file",
       [](const std::string& state, const std::string&) { std::ofstream(state) << "x"; },
       [](const std::string& state) {
         // mkdir of the state directory fails because a plain file already has its name.
         return "failed to create status directory: mkdir " + state + ": not a directory";
       }},
      {"database path is a directory",
       [](const std::string&, const std::string& db) { std::filesystem::create_directories(db); },
       [](const std::string&) {
         // Creating the directories succeeds, but the engine cannot open a directory as a database
         // file.
         return std::string("failed to initialise schema: unable to open database file");
       }},
      {"not a database",
       [](const std::string& state, const std::string& db) {
         std::filesystem::create_directories(state + "/vellmoor");
         // The file holds 8192 bytes of "x", which the engine refuses as a database.
         std::ofstream(db) << std::string(8192, 'x');
       },
       [](const std::string&) {
         return std::string("failed to initialise schema: file is not a database");
       }},
      {"messages table of another shape",
       [](const std::string& state, const std::string& db) {
         std::filesystem::create_directories(state + "/vellmoor");
         ExecOn(db, "CREATE TABLE messages (mailbox TEXT, uid INTEGER)");
       },
       [](const std::string&) {
         // The existing two-column messages table stays, and a later schema statement fails on the
         // filename column this table lacks.
         return std::string("failed to initialise schema: no such column: filename");
       }},
      // The later steps, each refused by a database prepared to fail just there.
      {"account name refused",
       [](const std::string& state, const std::string& db) {
         std::filesystem::create_directories(state + "/vellmoor");
         // The trigger refuses only the account_name insert, so the schema step before it passes.
         ExecOn(db,
                "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                "CREATE TRIGGER refuse BEFORE INSERT ON metadata WHEN NEW.key = 'account_name' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
       },
       [](const std::string&) { return std::string("failed to store account metadata: refused"); }},
      {"version refused",
       [](const std::string& state, const std::string& db) {
         std::filesystem::create_directories(state + "/vellmoor");
         ExecOn(db,
                "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                "CREATE TRIGGER refuse BEFORE INSERT ON metadata WHEN NEW.key = 'schema_version' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
       },
       [](const std::string&) {
         return std::string("failed to initialize schema version: refused");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::string state = tmp.path() + "/state";
    Repository repo = New("acct", state);
    c.setup(state, repo.databasePath());
    // Each message is the failing step's prefix followed by the engine's or the system's text;
    // only the mkdir case includes the state directory path.
    EXPECT_EQ(repo.Init().Message(), c.want(state));
    // Nothing is left open: closing is a no-op and the repository refuses work.
    EXPECT_FALSE(repo.Close());
    // After any failed Init no connection is open, so Add fails with this message.
    EXPECT_EQ(repo.Add("INBOX", 1, "f", {}).Message(),
              "failed to add message 1: status repository is not open");
  }
}

// A database whose header is intact but whose pages are damaged opens at the
// engine level; reading on would take whatever the damage left (a missing
// schema_version row reads as version 1). Init refuses it and writes nothing.
TEST(InitTest, DamagedPagesAreRefused) {
  std::string page_of_garbage(4096, '\0');
  // The filler is a fixed arithmetic pattern, so each run damages the file with the same bytes.
  for (std::size_t i = 0; i < page_of_garbage.size(); ++i) {
    page_of_garbage[i] = static_cast<char>(i * 37 + 11);
  }
  // A valid, empty table leaf: the metadata table seems to hold no row, while
  // its index still holds both keys.
  std::string empty_leaf(4096, '\0');
  empty_leaf[0] = 0x0d;
  empty_leaf[5] = 0x10;
  struct Case {
    std::string what, object, page;
  } cases[] = {
      {"garbage in an index", "idx_filename", page_of_garbage},
      {"metadata rows lost", "metadata", empty_leaf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Repository repo = New("acct", tmp.path());
    ASSERT_FALSE(repo.Init());
    // The 500 rows give the damaged object content that the overwritten page garbles or hides.
    for (UID uid = 1; uid <= 500; ++uid) {
      ASSERT_FALSE(repo.Add("INBOX", uid, fmt::format("file{}:2,S", uid), {"\\Seen"}));
    }
    const std::string path = repo.databasePath();
    // rootpage is the 1-based number of the page where the object's root lies in the file.
    const int page = std::stoi(
        QueryText(path, "SELECT rootpage FROM sqlite_master WHERE name = '" + c.object + "'"));
    // The offset arithmetic and the 4096-byte replacement only line up when the page size is 4096.
    ASSERT_EQ(QueryText(path, "PRAGMA page_size"), "4096");
    // The repository is closed before the file is overwritten, so no connection holds it.
    ASSERT_FALSE(repo.Close());
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      // Page n starts at byte (n - 1) * 4096; a root page of 3, for example, starts at byte 8192.
      f.seekp(static_cast<std::streamoff>(page - 1) * 4096);
      f.write(c.page.data(), static_cast<std::streamsize>(c.page.size()));
    }
    const auto contents = [&] {
      std::ifstream f(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), {});
    };
    // The damaged bytes are saved so the test can show that Init changes nothing.
    const std::string damaged = contents();

    Error err = repo.Init();
    EXPECT_THAT(err, HasMessage(StartsWith("failed to initialise schema: ")));
    // IsCode checks the engine's result code carried inside the error, not its text.
    EXPECT_TRUE(sqlite::IsCode(err, SQLITE_CORRUPT)) << err.Message();
    // The file is byte-for-byte unchanged, so Init wrote nothing, not even the account name.
    EXPECT_EQ(contents(), damaged);
  }
}

// A second Close also returns no error. After closing, every operation fails with "not open" under
// its own prefix.
TEST_F(RepoTest, ClosedRepositoryRefusesWork) {
  ASSERT_FALSE(repo_.Close());
  EXPECT_FALSE(repo_.Close());
  EXPECT_EQ(repo_.GetUIDs(bg_, "INBOX").error().Message(),
            "failed to query UIDs: status repository is not open");
  EXPECT_EQ(repo_.SetSchemaVersion(3).Message(),
            "failed to set schema version: status repository is not open");
}

TEST_F(RepoTest, WriteWaitsForAnotherProcessLock) {
  // A second connection, as another process would have, holds the write lock
  // for a while; the repository's write waits for it instead of failing.
  Result<sqlite::Database> opened =
      sqlite::Database::Open(repo_.databasePath(), SQLITE_OPEN_READWRITE);
  ASSERT_THAT(opened, IsOk());
  sqlite::Database& other = *opened;
  // BEGIN IMMEDIATE takes the write lock on the other connection at once, before any write is
  // made.
  ASSERT_FALSE(other.Exec("BEGIN IMMEDIATE"));
  std::atomic<bool> done{false};
  Error add_err;
  // The write runs on its own thread because it blocks until the other connection lets go of the
  // lock.
  std::thread writer([&] {
    add_err = repo_.Add("INBOX", 1, "f", {});
    done = true;
  });
  // 300 ms gives the writer time to reach the lock; done still being false then shows that it is
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());  // it cannot have written while the lock is held
  // COMMIT releases the lock, which lets the blocked Add finish.
  ASSERT_FALSE(other.Exec("COMMIT"));
  writer.join();
  // The Add succeeded after waiting, rather than failing because the database was busy.
  EXPECT_FALSE(add_err) << add_err.Message();
}

}  // namespace
}  // namespace vellmoor::status::testing
