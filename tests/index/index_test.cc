// The index mode against the test Dovecot, over real Maildir trees and a real
// status database.
#include "src/index/index.h"

#include <filesystem>
#include <fstream>
#include <future>

#include "src/index/internal.h"
#include "src/status/lock.h"
#include "tests/index/fixture.h"
#include "tests/support/fake_imap.h"

namespace vellmoor::index::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::vellmoor::testing::ErrorIs;
using ::vellmoor::testing::HasMessage;
using ::vellmoor::testing::IsOk;

const flags::FlagList kSeen = {"\\Seen"};
const flags::FlagList kFlaggedSeen = {"\\Flagged", "\\Seen"};

// The same message as a local file would hold it: bare LFs.
std::string Lf(std::string crlf) {
  std::string out;
  for (char c : crlf) {
    if (c != '\r') out += c;
  }
  return out;
}

std::string Msg(const std::string& subject, const std::string& body = "body") {
  return "Subject: " + subject + "\r\n\r\n" + body + "\r\n";
}

class IndexTest : public AccountTest {
 protected:
  Error Run() { return IndexAccount(scope_, account_, logs_.logger()); }
};

TEST_F(IndexTest, RecordsOnlyHintedFilesThatMatchTheServer) {
  Create("Empty");
  const UID same = Append("INBOX", Msg("one"), {"\\Seen", "\\Flagged"});
  const UID other_body = Append("INBOX", Msg("two"));
  const UID other_flags = Append("INBOX", Msg("three"), {"\\Answered"});
  const UID no_flags = Append("INBOX", Msg("four"));

  // Bare LF locally against CRLF on the server, flags in another order.
  const std::string same_name = fmt::format("100.a,U={}:2,FS", same);
  Put("INBOX", "cur", same_name, Lf(Msg("one")));
  Put("INBOX", "new", fmt::format("100.b,U={}", other_body), Msg("two", "changed"));
  Put("INBOX", "cur", fmt::format("100.c,U={}:2,RS", other_flags), Msg("three"));
  // A file in new without ":2," has no flags.
  const std::string no_flags_name = fmt::format("100.d,U={}", no_flags);
  Put("INBOX", "new", no_flags_name, Msg("four"));
  Put("INBOX", "cur", "100.e,U=999999:2,S", Msg("gone"));
  // Skipped: no hint, a hint that does not parse.
  Put("INBOX", "cur", "100.f:2,S", Msg("one"));
  Put("INBOX", "cur", fmt::format("100.g,U=x{}:2,FS", same), Msg("one"));

  ASSERT_THAT(Run(), IsOk());

  EXPECT_THAT(Rows("INBOX"),
              ElementsAre(Pair(same, status::MessageStatus{same, same_name, kFlaggedSeen}),
                          Pair(no_flags, status::MessageStatus{no_flags, no_flags_name, {}})));
  for (const std::string& line : {
           std::string("INF Indexing from local Maildir account=acct"),
           std::string("INF Discovered mailboxes count=2"),
           std::string("INF Processing mailbox mailbox=INBOX"),
           fmt::format("DBG Message is identical; indexing as synchronised uid={}", same),
           fmt::format("DBG Body mismatch uid={}", other_body),
           fmt::format("DBG Flags mismatch uid={} local=\"[\\\\Answered \\\\Seen]\" "
                       "remote=[\\Answered]",
                       other_flags),
           std::string("DBG Message missing on server uid=999999"),
           std::string("INF Mailbox indexed mailbox=INBOX identical=2 mismatched=2 missing=1"),
           std::string("INF Mailbox indexed mailbox=Empty identical=0 mismatched=0 missing=0"),
           std::string("INF Account indexed account=acct identical=2 mismatched=2 missing=1"),
           // The mismatched, the missing and the files without a usable hint.
           std::string(
               "WRN Files without a status row will be uploaded as new messages account=acct "
               "count=5"),
       }) {
    EXPECT_TRUE(logs_.Has(line)) << line << "\n" << ::testing::PrintToString(logs_.lines());
  }
  // A mailbox without a local directory still has its UIDVALIDITY recorded.
  EXPECT_EQ(RecordedUIDValidity("Empty"), ServerUIDValidity("Empty"));
  EXPECT_EQ(RecordedUIDValidity("INBOX"), ServerUIDValidity("INBOX"));
  // The server is left as it was: no message became \Seen by being fetched.
  EXPECT_THAT(ServerFlags("INBOX"),
              ElementsAre(Pair(same, ::testing::UnorderedElementsAre("\\Seen", "\\Flagged")),
                          Pair(other_body, flags::FlagList{}),
                          Pair(other_flags, flags::FlagList{"\\Answered"}),
                          Pair(no_flags, flags::FlagList{})));
}

TEST_F(IndexTest, AgreeingTreeGetsARowForEveryMessageAndRunsAgainTheSame) {
  // More messages than the queue and the pool hold, in nested mailboxes too.
  Create("Archive/2024");
  std::map<std::string, std::map<UID, std::string>> names;
  for (const std::string mailbox : {"INBOX", "Archive/2024"}) {
    for (int i = 0; i < 40; ++i) {
      const flags::FlagList f = i % 3 == 0 ? kSeen : flags::FlagList{};
      const UID uid = Append(mailbox, Msg(fmt::format("{} {}", mailbox, i)), f);
      const std::string name =
          fmt::format("1700000000.{:08x},U={}:2,{}", i, uid, f.empty() ? "" : "S");
      Put(mailbox, f.empty() ? "new" : "cur", name, Lf(Msg(fmt::format("{} {}", mailbox, i))));
      names[mailbox][uid] = name;
    }
  }
  for (int run = 0; run < 2; ++run) {
    ASSERT_THAT(Run(), IsOk());
    for (const auto& [mailbox, want] : names) {
      std::map<UID, status::MessageStatus> rows = Rows(mailbox);
      ASSERT_EQ(rows.size(), ServerFlags(mailbox).size()) << mailbox;
      for (const auto& [uid, name] : want) {
        EXPECT_EQ(rows[uid].Filename, name);
      }
    }
    EXPECT_EQ(logs_.Count("INF Account indexed account=acct identical=80 mismatched=0 missing=0"),
              run + 1);
  }
  EXPECT_FALSE(logs_.Contains("will be uploaded as new messages"));
}

TEST_F(IndexTest, FirstWriteFailureFailsTheMailboxAfterEveryComparison) {
  Create("Next");
  std::vector<UID> uids;
  for (int i = 0; i < 24; ++i) {
    uids.push_back(Append("INBOX", Msg(fmt::format("m{}", i))));
    Put("INBOX", "new", fmt::format("1.{},U={}", i, uids.back()), Msg(fmt::format("m{}", i)));
  }
  const UID next = Append("Next", Msg("next"));
  Put("Next", "new", fmt::format("2.0,U={}", next), Msg("next"));
  // The database refuses writes of one message of INBOX part way through.
  const UID refused = uids[5];
  {
    status::Repository repo = OpenRepo();
    ASSERT_THAT(repo.ExecSQL(fmt::format(
                    "CREATE TRIGGER readonly BEFORE INSERT ON messages WHEN NEW.uid = {} "
                    "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END",
                    refused)),
                IsOk());
  }

  ASSERT_THAT(Run(), IsOk());  // a mailbox's failure is not the account's

  EXPECT_TRUE(logs_.Has(fmt::format(
      "WRN Failed to index mailbox mailbox=INBOX error=\"failed to add to status: failed to add "
      "message {}: attempt to write a readonly database\"",
      refused)));
  EXPECT_FALSE(logs_.Contains("Mailbox indexed mailbox=INBOX"));
  // Every other comparison still ran and wrote its row.
  EXPECT_EQ(Rows("INBOX").size(), uids.size() - 1);
  EXPECT_EQ(Rows("Next").size(), 1u);
  EXPECT_TRUE(logs_.Has("INF Account indexed account=acct identical=1 mismatched=0 missing=0"));
}

TEST_F(IndexTest, HeldLockFailsTheAccountAndEveryRunReleasesIt) {
  status::Repository repo = status::New(account_.Name, account_.StateDir);
  {
    Result<status::AccountLock> held = status::LockAccount(repo);
    ASSERT_THAT(held, IsOk());
    Error err = Run();
    EXPECT_THAT(err, ErrorIs(status::ErrAccountInUse));
    EXPECT_THAT(err, HasMessage("account acct is in use by another vellmoor process (lock file " +
                                repo.databasePath() + ".lock)"));
  }
  // Released after a failing run (the password command fails) and after a
  // successful one.
  config::Account broken = account_;
  broken.PasswordCmd = {"false"};
  EXPECT_THAT(IndexAccount(scope_, broken, logs_.logger()),
              HasMessage(HasSubstr("failed to resolve password: password-cmd failed with exit "
                                   "code 1")));
  ASSERT_THAT(Run(), IsOk());
  EXPECT_THAT(status::LockAccount(repo), IsOk());
}

// IndexAccount against a scripted server, run on a thread of its own; the
// test plays the server from the greeting on.
class IndexFakeServerTest : public ::testing::Test {
 protected:
  IndexFakeServerTest() {
    account.Name = "acct";
    account.Server = server.Address();
    account.LocalPath = dir.Path("mail");
    account.StateDir = dir.Path("state");
    account.DisableTLS = true;
  }

  // Starts the run and answers the greeting and ENABLE.
  void Start() {
    run = std::async(std::launch::async, [this] {
      return IndexAccount(conc::Scope::Background(), account, logs.logger());
    });
    ASSERT_TRUE(server.Accept());
    server.Send("* OK [CAPABILITY IMAP4rev1 UIDPLUS NOTIFY QRESYNC] ready\r\n");
    server.Send("* ENABLED QRESYNC\r\n" + Expect("ENABLE QRESYNC") + " OK\r\n");
  }

  // Reads the next command, expects it to be `want` (without its tag) and
  // returns its tag.
  std::string Expect(const std::string& want) {
    std::string line;
    std::string tag = Read(&line);
    EXPECT_EQ(line, want);
    return tag;
  }
  // Reads the next command into `line` (without its tag); returns its tag.
  std::string Read(std::string* line) {
    std::string tag, l;
    EXPECT_TRUE(server.ReadCommand(&tag, &l));
    *line = l.substr(std::min(l.size(), tag.size() + 1));
    return tag;
  }

  ::vellmoor::testing::FakeImapServer server;
  TempDir dir;
  LogCapture logs;
  config::Account account;
  std::future<Error> run;
};

// A name the server lists that would leave the tree (Dovecot refuses to make
// one, so a scripted server lists it): that mailbox fails before anything is
// selected or recorded, and the next one is indexed.
TEST_F(IndexFakeServerTest, RefusedMailboxNameFailsThatMailboxOnly) {
  ASSERT_NO_FATAL_FAILURE(Start());
  server.Send(
      "* LIST () \"/\" \"a/../b\"\r\n* LIST () \"/\" Archive/cur\r\n* LIST () \"/\" INBOX\r\n" +
      Expect("LIST \"\" \"*\"") + " OK\r\n");
  server.Send("* OK [UIDVALIDITY 9] v\r\n" + Expect("SELECT INBOX (CONDSTORE)") +
              " OK [READ-WRITE] selected\r\n");
  ASSERT_THAT(run.get(), IsOk());

  EXPECT_TRUE(
      logs.Has("WRN Failed to index mailbox mailbox=a/../b error=\"path traversal in "
               "mailbox name: a/../b\""));
  EXPECT_TRUE(
      logs.Has("WRN Failed to index mailbox mailbox=Archive/cur error=\"mailbox name "
               "contains prohibited component \\\"cur\\\": Archive/cur\""));
  EXPECT_TRUE(logs.Has("INF Mailbox indexed mailbox=INBOX identical=0 mismatched=0 missing=0"));
  status::Repository repo = status::New("acct", account.StateDir);
  ASSERT_THAT(repo.Init(), IsOk());
  EXPECT_EQ(*repo.GetUIDValidity("a/../b"), std::nullopt);
  EXPECT_EQ(*repo.GetUIDValidity("INBOX"), 9u);
}

// What a real server will not do on demand: a mailbox that cannot be
// selected, a stored body with bare LFs, a fetch that is refused. The first
// fails that mailbox only; the second differs from the local file, since only
// the local side has its line ends normalised; the third is logged and
// counted nowhere.
TEST_F(IndexFakeServerTest, ServerSideOddities) {
  const std::string lf = "Subject: lf\n\nbody\n";
  for (const char* name : {"1.lf,U=1:2,", "1.refused,U=2:2,"}) {
    std::filesystem::create_directories(account.LocalPath + "/INBOX/cur");
    std::ofstream(account.LocalPath + "/INBOX/cur/" + name, std::ios::binary) << lf;
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  server.Send("* LIST () \"/\" Locked\r\n* LIST () \"/\" INBOX\r\n" + Expect("LIST \"\" \"*\"") +
              " OK\r\n");
  std::string line;
  std::string tag = Read(&line);
  EXPECT_EQ(line, "SELECT Locked (CONDSTORE)");
  server.Send(tag + " NO [INUSE] mailbox locked\r\n");
  tag = Read(&line);
  EXPECT_EQ(line, "SELECT INBOX (CONDSTORE)");
  server.Send("* OK [UIDVALIDITY 9] v\r\n" + tag + " OK [READ-WRITE] selected\r\n");
  for (int i = 0; i < 2; ++i) {
    tag = Read(&line);
    if (line.starts_with("UID FETCH 1 ")) {
      // Exactly the bytes of the local file.
      server.Send(fmt::format("* 1 FETCH (UID 1 FLAGS () BODY[] {{{}}}\r\n{})\r\n", lf.size(), lf) +
                  tag + " OK\r\n");
    } else {
      EXPECT_THAT(line, ::testing::StartsWith("UID FETCH 2 "));
      server.Send(tag + " NO [SERVERBUG] try later\r\n");
    }
  }
  ASSERT_THAT(run.get(), IsOk());

  EXPECT_TRUE(logs.Contains(
      "WRN Failed to index mailbox mailbox=Locked error=\"failed to select mailbox: "))
      << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.Has("DBG Body mismatch uid=1"));
  EXPECT_TRUE(logs.Contains("WRN Fetch error uid=2 error="));
  EXPECT_TRUE(logs.Has("INF Mailbox indexed mailbox=INBOX identical=0 mismatched=1 missing=0"));
  EXPECT_TRUE(logs.Has("INF Account indexed account=acct identical=0 mismatched=1 missing=0"));
  status::Repository repo = status::New("acct", account.StateDir);
  ASSERT_THAT(repo.Init(), IsOk());
  EXPECT_EQ(*repo.GetUIDValidity("Locked"), std::nullopt);
  auto rows = repo.GetAllByMailbox(conc::Scope::Background(), "INBOX");
  ASSERT_THAT(rows, IsOk());
  EXPECT_TRUE(rows->by_uid.empty());
}

// A connection lost in the middle of the account leaves every later mailbox
// (and the rest of this one) unindexed: that is no success, or the daemon
// would next upload and download all of it again as new messages.
TEST_F(IndexFakeServerTest, ALostConnectionFailsTheAccount) {
  std::filesystem::create_directories(dir.Path("mail/INBOX/cur"));
  std::ofstream(dir.Path("mail/INBOX/cur/1.x,U=7:2,S")) << "Subject: a\n\nbody\n";
  ASSERT_NO_FATAL_FAILURE(Start());
  server.Send("* LIST () \"/\" INBOX\r\n* LIST () \"/\" Archive\r\n" + Expect("LIST \"\" \"*\"") +
              " OK\r\n");
  server.Send("* OK [UIDVALIDITY 9] v\r\n" + Expect("SELECT INBOX (CONDSTORE)") +
              " OK [READ-WRITE] selected\r\n");
  Expect("UID FETCH 7 (UID FLAGS BODY.PEEK[])");
  server.CloseConnection();
  Error err = run.get();
  EXPECT_THAT(err, HasMessage(HasSubstr("failed to index mailbox INBOX: ")));
  EXPECT_TRUE(imap::IsRetriableError(err));
  EXPECT_FALSE(logs.Contains("Mailbox indexed"));
  EXPECT_FALSE(logs.Contains("Account indexed"));
  EXPECT_TRUE(logs.Contains("WRN Fetch error uid=7"));
}

}  // namespace
}  // namespace vellmoor::index::testing
