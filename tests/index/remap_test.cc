// Rebuilding a mailbox's rows after a change of UIDVALIDITY: against the test
// Dovecot, and with a scripted server for a message that vanishes while the
// remapping fetches.
#include <future>
#include <set>

#include "src/index/index.h"
#include "src/index/internal.h"
#include "tests/index/fixture.h"
#include "tests/support/fake_imap.h"

namespace vellmoor::index::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::vellmoor::testing::IsOk;

// Server copies are built with CRLF line ends and local files (Lf) with bare LFs; the matching
// still pairs Msg("a") with Lf("a") because only the local side has its line ends normalised, as
// the fake-server test shows.
std::string Msg(const std::string& subject) { return "Subject: " + subject + "\r\n\r\nbody\r\n"; }
std::string Lf(const std::string& subject) { return "Subject: " + subject + "\n\nbody\n"; }

// pickCandidate removes the candidate it returns from the group and keeps the rest in order. It
// tries the preferred flag lists one after another, and when no list matches it takes the first
// candidate.
TEST(PickCandidateTest, PreferenceOrder) {
  const flags::FlagList seen = {"\\Seen"}, flagged = {"\\Flagged"}, none = {};
  struct Case {
    std::string name;
    std::vector<const flags::FlagList*> preferred;
    UID want;
    std::vector<UID> left;
  };
  for (const Case& c : {
           Case{"first preferred list wins", {&flagged, &seen}, 2, {1, 3}},
           Case{"second list when the first matches none", {&none, &seen}, 1, {2, 3}},
           Case{"first candidate when no list matches", {&none}, 1, {2, 3}},
           Case{"first in order among equal flags", {&seen}, 1, {2, 3}},
       }) {
    // The group is rebuilt for each case because the previous case's pickCandidate call removed a
    // member from it.
    std::vector<remoteCandidate> group = {{1, seen}, {2, flagged}, {3, seen}};
    // For example, with {&none, &seen} the empty list matches neither \Seen nor \Flagged, so \Seen
    // decides: UIDs 1 and 3 qualify, the first in order wins, and {2, 3} are left.
    EXPECT_EQ(pickCandidate(group, c.preferred).uid, c.want) << c.name;
    std::vector<UID> left;
    for (const remoteCandidate& r : group) left.push_back(r.uid);
    EXPECT_EQ(left, c.left) << c.name;
  }
}

class RemapTest : public AccountTest {};

TEST_F(RemapTest, RowsFollowTheNewUIDsAfterTheServerRecreatedTheMailbox) {
  Create("Remap");
  const UID a = Append("Remap", Msg("a"), {"\\Seen"});
  const UID b = Append("Remap", Msg("b"));
  const UID c = Append("Remap", Msg("c"), {"\\Flagged"});
  // The ",U=" part carries the old server UID, and the letters after ":2," are the local flags: S
  // for \Seen, F for \Flagged.
  const std::string fa = fmt::format("1.a,U={}:2,S", a), fb = fmt::format("1.b,U={}:2,", b),
                    fc = fmt::format("1.c,U={}:2,F", c);
  Put("Remap", "cur", fa, Lf("a"));
  Put("Remap", "new", fb, Lf("b"));
  Put("Remap", "new", fc, Lf("c"));
  // Because the server never had d, the first indexing gives its file no row, so only a, b and c
  // get rows.
  Put("Remap", "new", "1.d:2,", Lf("d"));  // never on the server
  ASSERT_THAT(IndexAccount(scope_, account_, logs_.logger()), IsOk());
  ASSERT_EQ(Rows("Remap").size(), 3u);
  const std::uint32_t old_validity = ServerUIDValidity("Remap");

  // The server loses the mailbox and gets it back from elsewhere: new
  // UIDVALIDITY, other UIDs, b missing, e new. Locally the user flagged a.
  Raw({"DELETE Remap", "CREATE Remap"});
  // The messages are appended in the order e, c, a, so the new UIDs come in that order: e2 < c2 <
  // a2, as the expectation below lists them.
  const UID e2 = Append("Remap", Msg("e"), {"\\Answered"});
  const UID c2 = Append("Remap", Msg("c"), {"\\Flagged"});
  const UID a2 = Append("Remap", Msg("a"), {"\\Seen"});
  const std::uint32_t new_validity = ServerUIDValidity("Remap");
  ASSERT_NE(new_validity, old_validity);
  // Adding F to a's file name is the local flagging. The remapped row for a2 must still hold the
  // recorded {\Seen}, not the file's flags.
  const std::string fa_now = fmt::format("1.a,U={}:2,FS", a);
  std::filesystem::rename(std::filesystem::path(account_.LocalPath) / "Remap/cur" / fa,
                          std::filesystem::path(account_.LocalPath) / "Remap/cur" / fa_now);
  // e's file names R and S, but with no recorded row it takes the server's \Answered.
  Put("Remap", "cur", "1.e:2,RS", Lf("e"));  // a local copy of e without a row
  logs_.Clear();

  ASSERT_THAT(IndexAccount(scope_, account_, logs_.logger()), IsOk());

  EXPECT_TRUE(logs_.Has(fmt::format(
      "WRN UIDValidity changed; remapping UIDs by content mailbox=Remap stored={} server={}",
      old_validity, new_validity)));
  // Carried-over rows keep the recorded flags; a newly matched file takes the
  // server's. Files keep their names, old ",U=" included.
  EXPECT_THAT(Rows("Remap"),
              ElementsAre(Pair(e2, status::MessageStatus{e2, "1.e:2,RS", {"\\Answered"}}),
                          Pair(c2, status::MessageStatus{c2, fc, {"\\Flagged"}}),
                          Pair(a2, status::MessageStatus{a2, fa_now, {"\\Seen"}})));
  EXPECT_EQ(RecordedUIDValidity("Remap"), new_validity);
  // b is gone from the server, but its file may be the last copy: it stays,
  // without a row, and the line names it.
  EXPECT_TRUE(Exists("Remap", "new", fb));
  EXPECT_TRUE(logs_.Has(
      "WRN Previously synchronised message not found on server: keeping local file without a "
      "status row. mailbox=Remap filename=\"" +
      fb + "\""));
  // remapped=2 counts a and c, which keep their rows. indexed=1 is e's file without a row.
  // unmatched_local=2 counts the files of b and d. unmatched_remote=0 because every server message
  // found a file.
  EXPECT_TRUE(logs_.Has(
      "INF UIDs remapped mailbox=Remap remapped=2 indexed=1 local_deleted=0 rows_dropped=0 "
      "unmatched_local=2 unmatched_remote=0"));
  // The remapping's summary takes the place of the usual per-mailbox line.
  EXPECT_FALSE(logs_.Contains("Mailbox indexed mailbox=Remap"));
  // identical=3 counts the rows of e, c and a; mismatched=2 and the count of 2 below are the
  // row-less files of b and d.
  EXPECT_TRUE(logs_.Has("INF Account indexed account=acct identical=3 mismatched=2 missing=0"));
  EXPECT_TRUE(logs_.Has(
      "WRN Files without a status row will be uploaded as new messages account=acct count=2"));
}

// One mailbox per case, its recorded UIDVALIDITY made stale, indexed through
// the indexer so that the mismatch leads to the remapping.
TEST_F(RemapTest, EdgeCases) {
  struct Remote {
    std::string subject;
    flags::FlagList flags;
  };
  struct Local {
    std::string name;
    std::string subject;
  };
  struct Row {
    UID old_uid;
    std::string filename;
    flags::FlagList flags;
  };
  struct Want {
    std::set<int> remote;  // index into `server`; any of these
    std::string filename;
    flags::FlagList flags;
  };
  struct Case {
    std::string name;
    std::vector<Remote> server;
    std::vector<Local> local;
    std::vector<Row> rows;
    std::vector<Want> want;
    std::string counts;  // the attributes of "UIDs remapped" after the mailbox
  };
  const flags::FlagList S = {"\\Seen"}, F = {"\\Flagged"};
  // In the flag cases the local file's flags pick among equal server copies first. In "the local
  // file's flags are preferred", F in the file name picks index 1 while the row keeps S. In "then
  // the recorded flags", the file's D matches neither copy, so the recorded S picks index 1.
  const std::vector<Case> cases = {
      {"equal content twice on the server, one recorded copy",
       {{"a", {}}, {"a", {}}},
       {{"1.x,U=7:2,", "a"}},
       {{7, "1.x,U=7:2,", {}}},
       {{{0, 1}, "1.x,U=7:2,", {}}},
       "remapped=1 indexed=0 local_deleted=0 rows_dropped=0 unmatched_local=0 unmatched_remote=1"},
      {"two recorded copies, one server copy: the first row claims it, the other file stays",
       {{"a", {}}},
       {{"1.x,U=7:2,", "a"}, {"1.y,U=8:2,", "a"}},
       {{7, "1.x,U=7:2,", {}}, {8, "1.y,U=8:2,", {}}},
       {{{0}, "1.x,U=7:2,", {}}},
       "remapped=1 indexed=0 local_deleted=0 rows_dropped=0 unmatched_local=1 unmatched_remote=0"},
      {"the local file's flags are preferred, the recorded ones kept",
       {{"a", S}, {"a", F}},
       {{"1.x,U=7:2,F", "a"}},
       {{7, "1.x,U=7:2,S", S}},
       {{{1}, "1.x,U=7:2,F", S}},
       "remapped=1 indexed=0 local_deleted=0 rows_dropped=0 unmatched_local=0 unmatched_remote=1"},
      {"then the recorded flags",
       {{"a", F}, {"a", S}},
       {{"1.x,U=7:2,D", "a"}},
       {{7, "1.x,U=7:2,S", S}},
       {{{1}, "1.x,U=7:2,D", S}},
       "remapped=1 indexed=0 local_deleted=0 rows_dropped=0 unmatched_local=0 unmatched_remote=1"},
      {"a file without a row takes the server's flags",
       {{"a", S}, {"a", F}},
       {{"1.x:2,F", "a"}},
       {},
       {{{1}, "1.x:2,F", F}},
       "remapped=0 indexed=1 local_deleted=0 rows_dropped=0 unmatched_local=0 unmatched_remote=1"},
      {"a recorded row whose file is gone",
       {{"a", {}}},
       {},
       {{7, "1.x,U=7:2,", {}}},
       {},
       "remapped=0 indexed=0 local_deleted=0 rows_dropped=1 unmatched_local=0 unmatched_remote=1"},
      {"a server mailbox now empty deletes nothing",
       {},
       {{"1.x,U=7:2,S", "a"}, {"1.y:2,", "b"}},
       {{7, "1.x,U=7:2,S", S}},
       {},
       "remapped=0 indexed=0 local_deleted=0 rows_dropped=0 unmatched_local=2 unmatched_remote=0"},
      {"two rows naming one file: the file gets one row",
       {{"a", {}}, {"a", {}}},
       {{"1.x,U=7:2,S", "a"}},
       {{7, "1.x,U=7:2,S", S}, {8, "1.x,U=7:2,", {}}},
       {{{0, 1}, "1.x,U=7:2,S", S}},
       "remapped=1 indexed=0 local_deleted=0 rows_dropped=1 unmatched_local=0 unmatched_remote=1"},
      {"empty on both sides",
       {},
       {},
       {},
       {},
       "remapped=0 indexed=0 local_deleted=0 rows_dropped=0 unmatched_local=0 unmatched_remote=0"},
  };

  // One repository, one indexer and one log serve every case. Each case uses its own mailbox,
  // CaseN, and log lines are told apart by that name.
  status::Repository repo = OpenRepo();
  accountIndexer indexer(client_, repo, account_.LocalPath, logs_.logger());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string mailbox = fmt::format("Case{}", i);
    Create(mailbox);
    std::vector<UID> uids;
    for (const Remote& r : c.server) uids.push_back(Append(mailbox, Msg(r.subject), r.flags));
    for (const Local& l : c.local) Put(mailbox, "cur", l.name, Lf(l.subject));
    const std::uint32_t validity = ServerUIDValidity(mailbox);
    // Recording a validity 1000 above the server's makes the two differ, so indexMailbox takes the
    // remapping path instead of a normal indexing.
    ASSERT_THAT(repo.EnsureUIDValidity(mailbox, validity + 1000), IsOk());
    for (const Row& r : c.rows) {
      // Rows are added only after the validity is recorded, under the old UIDs they would have had
      // before the change.
      ASSERT_THAT(repo.Add(mailbox, r.old_uid, r.filename, r.flags), IsOk());
    }

    ASSERT_THAT(indexer.indexMailbox(scope_, mailbox), IsOk());

    EXPECT_TRUE(logs_.Has("INF UIDs remapped mailbox=" + mailbox + " " + c.counts))
        << ::testing::PrintToString(logs_.lines());
    auto rows = repo.GetAllByMailbox(scope_, mailbox);
    ASSERT_THAT(rows, IsOk());
    ASSERT_EQ(rows->by_uid.size(), c.want.size());
    for (const Want& w : c.want) {
      // New UIDs can't be known in advance, so each expected row is found through the unique
      // prefix of its file name, for example "1.x".
      auto row = rows->by_prefix.find(maildir::ExtractUniquePrefix(w.filename));
      ASSERT_NE(row, rows->by_prefix.end()) << w.filename;
      EXPECT_EQ(row->second->Filename, w.filename);
      EXPECT_EQ(row->second->Flags, w.flags);
      std::set<UID> allowed;
      // When the server holds equal content twice, either copy may be claimed, so the row's UID
      // only has to be one of the allowed ones.
      for (int r : w.remote) allowed.insert(uids[r]);
      EXPECT_TRUE(allowed.contains(row->second->UID)) << row->second->UID;
    }
    // After the remapping, the recorded validity is the server's value again.
    EXPECT_EQ(*repo.GetUIDValidity(mailbox), validity);
    // Nothing local is ever deleted.
    for (const Local& l : c.local) EXPECT_TRUE(Exists(mailbox, "cur", l.name)) << l.name;
  }
  // Case5 is "a recorded row whose file is gone". Its row is dropped (rows_dropped=1), and this
  // warning names the file.
  EXPECT_TRUE(logs_.Has(
      "WRN Message in status has no local file. If it had been deleted locally, it will be "
      "un-deleted. mailbox=Case5 filename=\"1.x,U=7:2,\""))
      << ::testing::PrintToString(logs_.lines());
}

// A message that the server lists but no longer has when it is fetched is
// left out: its recorded local file is kept without a row, and it is not part
// of the remote total. A message the server stores with bare LFs matches no
// local file, not even one of the very same bytes: only the local side has
// its line ends normalised.
TEST(RemapFakeServerTest, MessageVanishingDuringTheFetchesIsLeftOut) {
  ::vellmoor::testing::FakeImapServer server;
  TempDir dir;
  LogCapture logs;
  const conc::Scope scope = conc::Scope::Background();
  // Connect runs on another thread because it blocks until this thread, acting as the server,
  // answers the greeting and the command that follows.
  auto connected = std::async(std::launch::async, [&] {
    return imap::Connect(scope, server.Address(), "", "", false, std::nullopt, logs.logger());
  });
  ASSERT_TRUE(server.Accept());
  // Reads one client command and returns its tag. When asked, it stores the text after "tag " in
  // *line; std::min keeps substr in range if the line is no longer than the tag.
  auto expect = [&](std::string* line = nullptr) {
    std::string tag, l;
    EXPECT_TRUE(server.ReadCommand(&tag, &l));
    if (line != nullptr) *line = l.substr(std::min(l.size(), tag.size() + 1));
    return tag;
  };
  server.Send("* OK [CAPABILITY IMAP4rev1 UIDPLUS NOTIFY QRESYNC] ready\r\n");
  // The unchecked command is answered with the ENABLED response for QRESYNC and a tagged OK.
  server.Send("* ENABLED QRESYNC\r\n" + expect() + " OK\r\n");
  auto client = connected.get();
  ASSERT_THAT(client, IsOk());

  status::Repository repo = status::New("acct", dir.Path("state"));
  ASSERT_THAT(repo.Init(), IsOk());
  // The recorded validity 5 differs from the 7 the SELECT reply will report, which starts the
  // remapping.
  ASSERT_THAT(repo.EnsureUIDValidity("INBOX", 5), IsOk());
  ASSERT_THAT(repo.Add("INBOX", 1, "1.kept,U=1:2,", {}), IsOk());
  ASSERT_THAT(repo.Add("INBOX", 2, "1.gone,U=2:2,", {}), IsOk());
  const std::string root = dir.Path("mail");
  std::filesystem::create_directories(root + "/INBOX/cur");
  // kept and gone have rows under old UIDs 1 and 2, while lf has no row.
  std::ofstream(root + "/INBOX/cur/1.kept,U=1:2,") << Lf("kept");
  std::ofstream(root + "/INBOX/cur/1.gone,U=2:2,") << Lf("gone");
  std::ofstream(root + "/INBOX/cur/1.lf:2,") << Lf("lf");

  accountIndexer indexer(*client, repo, root, logs.logger());
  auto indexed =
      std::async(std::launch::async, [&] { return indexer.indexMailbox(scope, "INBOX"); });
  std::string line;
  std::string tag = expect(&line);
  EXPECT_EQ(line, "SELECT INBOX (CONDSTORE)");
  server.Send("* OK [UIDVALIDITY 7] v\r\n" + tag + " OK [READ-WRITE] selected\r\n");
  tag = expect(&line);
  // The remapping first lists every UID with its flags and then fetches the bodies one UID at a
  // time.
  EXPECT_EQ(line, "UID FETCH 1:* (UID FLAGS)");
  server.Send(
      "* 1 FETCH (UID 11 FLAGS ())\r\n* 2 FETCH (UID 12 FLAGS ())\r\n"
      "* 3 FETCH (UID 13 FLAGS ())\r\n" +
      tag + " OK\r\n");
  // The fetches are in flight at once; answer 11 with the message, 12 with
  // nothing, as a server does for an expunged UID, and 13 with bare LFs.
  for (int i = 0; i < 3; ++i) {
    // The three fetches can arrive in any order, so each answer is chosen by the UID named in the
    // command, not by its position.
    tag = expect(&line);
    if (line.starts_with("UID FETCH 11 ") || line.starts_with("UID FETCH 13 ")) {
      const bool kept = line.starts_with("UID FETCH 11 ");
      const std::string body = kept ? Msg("kept") : Lf("lf");
      // Sequence numbers 1 and 3 match the listing above. The body is sent as an IMAP literal
      // whose {n} is its byte count; the doubled braces are fmt's escapes.
      server.Send(fmt::format("* {} FETCH (UID {} FLAGS () BODY[] {{{}}}\r\n{})\r\n", kept ? 1 : 3,
                              kept ? 11 : 13, body.size(), body) +
                  tag + " OK\r\n");
    } else {
      EXPECT_THAT(line, ::testing::StartsWith("UID FETCH 12 "));
      // A tagged OK with no FETCH data is how a server answers for an expunged UID.
      server.Send(tag + " OK\r\n");
    }
  }
  ASSERT_THAT(indexed.get(), IsOk());
  (*client)->Close();

  // remapped=1 is kept, now UID 11. unmatched_local=2 counts the files of gone and lf.
  // unmatched_remote=1 is UID 13, whose bare-LF body matches no file. UID 12 is counted nowhere.
  EXPECT_TRUE(logs.Has(
      "INF UIDs remapped mailbox=INBOX remapped=1 indexed=0 local_deleted=0 rows_dropped=0 "
      "unmatched_local=2 unmatched_remote=1"));
  auto rows = repo.GetAllByMailbox(scope, "INBOX");
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->by_uid.size(), 1u);
  // The file keeps its name, old ",U=1" included, under the new UID.
  EXPECT_EQ(rows->by_uid.at(11)->Filename, "1.kept,U=1:2,");
  EXPECT_TRUE(std::filesystem::exists(root + "/INBOX/cur/1.gone,U=2:2,"));
  // The server's validity from the SELECT reply, 7, replaces the recorded 5.
  EXPECT_EQ(*repo.GetUIDValidity("INBOX"), 7u);
}

}  // namespace
}  // namespace vellmoor::index::testing
