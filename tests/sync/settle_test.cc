// Operations cut short between their change and their row, as a process
// killed there (or a reply lost with its connection) leaves them: the change
// made on one side, the pending entry noted before it, no row. The next
// synchronisation records what was made and forgets what was not, so nothing
// is copied twice and no flag change is undone, also when the user changed
// the message again in between.
//
// Each test stages that state by hand, against Dovecot and a real folder;
// tests/daemon/e2e_crash_test.cc ends the real daemon at each of these steps.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "lib/base/sha256.h"
#include "tests/sync/fixture.h"

namespace vellmoor::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using Kind = status::PendingOp::Kind;

const std::string kSeen(flags::kSeen);
const std::string kFlagged(flags::kFlagged);
const std::string kAnswered(flags::kAnswered);

class SettleTest : public SyncTest {
 protected:
  void Pend(const status::PendingOp& op) {
    std::vector<Error> r = repo_.ApplyWrites(
        {{status::Repository::MessageWrite::Kind::kPend, "INBOX", 0, "", {}, op}});
    ASSERT_THAT(r[0], IsOk());
  }
  // The notes of operations cut short; not those of the files uploaded a
  // moment ago, which are looked at again once left alone.
  std::vector<status::PendingOp> Pending() {
    std::vector<status::PendingOp> out = repo_.GetPending("INBOX").value();
    std::erase_if(out, [](const status::PendingOp& op) { return op.kind == Kind::kCheck; });
    return out;
  }
  flags::FlagList ServerFlags(UID uid) { return Server().at(uid).Flags; }
};

// Killed after the file was linked: recorded with the flags it was stored
// with, so that the user's rename since goes to the server and the server's
// change since comes to the file; neither side gets a second copy.
TEST_F(SettleTest, DownloadStoredWithoutItsRow) {
  const UID uid = Append(Msg(1));
  ASSERT_THAT(Sync(true, true), IsOk());
  // As if its download had been cut short: the row gone, the entry noted.
  const std::string name = FileOf(uid).substr(4);
  ExecSQL(repo_.databasePath(), "DELETE FROM messages");
  status::PendingOp op;
  op.kind = Kind::kDownload;
  op.uid = uid;
  op.filename = name;
  Pend(op);
  ASSERT_THAT(repo_.SetHighestModSeq("INBOX", 0, StoredModSeq()), IsOk());
  Rename("new/" + name, "cur/" + name + "S");  // read by the user meanwhile
  Store(uid, {kFlagged}, {});                  // and flagged on the server

  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_TRUE(logs_.Has("INF Finishing operations cut short mailbox=INBOX count=1"));
  EXPECT_THAT(Files(), SizeIs(1));
  EXPECT_THAT(Server(), SizeIs(1));
  EXPECT_THAT(ServerFlags(uid), UnorderedElementsAre(kSeen, kFlagged));
  EXPECT_THAT(Rows().at(uid).Flags, ElementsAre(kFlagged, kSeen));
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

// Killed before the link: what it wrote to tmp goes, and the message is
// downloaded once.
TEST_F(SettleTest, DownloadNeverLinked) {
  const UID uid = Append(Msg(1));
  status::PendingOp op;
  op.kind = Kind::kDownload;
  op.uid = uid;
  op.filename = "1700000000.deadbeef,U=" + std::to_string(uid) + ":2,";
  Folder();
  Put("tmp/" + op.filename, "half of it");
  Pend(op);

  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/tmp/" + op.filename));
  EXPECT_THAT(Files(), SizeIs(1));
  EXPECT_THAT(Server(), SizeIs(1));
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

// Appended, and then killed or cut off before the reply: the server's copy is
// found by its content among the messages that appeared since, and recorded
// for the file; an upload that never reached the server is made once.
TEST_F(SettleTest, UploadAppendedWithoutItsRow) {
  Folder();
  ASSERT_THAT(Sync(true, true), IsOk());  // the mailbox is known
  const std::uint64_t before = ServerState().HighestModSeq;
  const std::string landed = "1700000000.landed:2,S";
  const std::string lost = "1700000001.lost:2,";
  Put("cur/" + landed, Msg(1));
  Put("new/" + lost, Msg(2));
  // Another client's message with the same content arrives before it: only
  // one of the two is the upload's copy, the other is a message of its own.
  Append(Msg(1), {kSeen});
  const UID copy = Append(Msg(1), {kSeen});
  for (const auto& [name, flags, body] : {std::tuple{landed, flags::FlagList{kSeen}, Msg(1)},
                                          std::tuple{lost, flags::FlagList{}, Msg(2)}}) {
    status::PendingOp op;
    op.kind = Kind::kUpload;
    op.filename = name;
    op.newFlags = flags;
    op.modSeq = before;
    op.digest = Sha256Hex(body);
    Pend(op);
  }
  Store(copy, {kFlagged}, {});  // flagged on the server since

  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_TRUE(logs_.Has("INF Recorded uploaded message found on the server mailbox=INBOX uid=" +
                        std::to_string(copy - 1) + " filename=" + landed));
  EXPECT_THAT(Server(), SizeIs(3));  // the two of Msg(1), and Msg(2) uploaded once
  EXPECT_THAT(Files(), SizeIs(3));
  EXPECT_THAT(Rows(), SizeIs(3));
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

// A busy mailbox: a hundred messages arrived between the upload's note and
// its copy. Each is ruled out by its size, and only the copy's content is
// fetched.
TEST_F(SettleTest, UploadFoundAmongManyNewMessagesByItsSize) {
  Folder();
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::uint64_t before = ServerState().HighestModSeq;
  const std::string name = "1700000000.large:2,S";
  const std::string large = Msg(1) + std::string(2000, 'x') + "\r\n";
  Put("cur/" + name, large);
  for (int i = 10; i < 110; ++i) Append(Msg(i));
  const UID copy = Append(large, {kSeen});
  status::PendingOp op;
  op.kind = Kind::kUpload;
  op.filename = name;
  op.newFlags = {kSeen};
  op.modSeq = before;
  op.digest = Sha256Hex(large);
  op.size = large.size();
  Pend(op);

  ASSERT_THAT(Sync(false, false), IsOk());  // settles, and does nothing else
  EXPECT_EQ(logs_.Count("DBG fetching message"), 1);
  EXPECT_TRUE(logs_.Has("INF Recorded uploaded message found on the server mailbox=INBOX uid=" +
                        std::to_string(copy) + " filename=" + name));
  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_THAT(Server(), SizeIs(101));
  EXPECT_THAT(Files(), SizeIs(101));
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

// The server process of the connection that sent an APPEND may store it
// after the next synchronisation has first looked for it (the process killed
// a moment ago, the server busy): an upload noted seconds ago and not found
// is looked for again, and its copy recorded rather than uploaded a second
// time.
TEST_F(SettleTest, UploadStoredLateByTheServerIsWaitedFor) {
  Folder();
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::string name = "1700000000.late:2,S";
  Put("cur/" + name, Msg(1));
  status::PendingOp op;
  op.kind = Kind::kUpload;
  op.filename = name;
  op.newFlags = {kSeen};
  op.modSeq = ServerState().HighestModSeq;
  op.digest = Sha256Hex(Msg(1));
  op.notedAt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - 2;
  Pend(op);

  UID late = 0;
  std::jthread server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    late = Append(Msg(1), {kSeen});
  });
  ASSERT_THAT(Sync(true, true), IsOk());
  server.join();
  EXPECT_TRUE(
      logs_.Contains("INF Waiting for uploads cut short to reach the server mailbox=INBOX "
                     "count=1 seconds="));
  EXPECT_TRUE(logs_.Has("INF Recorded uploaded message found on the server mailbox=INBOX uid=" +
                        std::to_string(late) + " filename=" + name));
  EXPECT_THAT(Server(), SizeIs(1));
  EXPECT_THAT(Files(), SizeIs(1));
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

// A STORE noted for a local change (the user answers a read message) and
// then cut short, before or after the server made it, and what other clients
// did before the restart. What the server shows of the change was stored;
// a message that shows none of it gets the change again, also when it was
// stored and taken back (which nothing tells apart from a STORE never made
// while another client set a keyword).
TEST_F(SettleTest, RemoteFlagsDecidedFromWhatTheServerShows) {
  const std::string kForwarded = "$Forwarded";
  struct Case {
    const char* what;
    std::function<void(UID)> between;  // the server, after the STORE was noted
    flags::FlagList server;            // both sides' flags at the end
  };
  const std::vector<Case> cases = {
      {"never stored", [](UID) {}, {kAnswered, kSeen}},
      {"never stored, another client set a keyword",
       [&](UID uid) { Store(uid, {kForwarded}, {}); },
       {kAnswered, kSeen}},
      {"stored, another client then set a keyword",
       [&](UID uid) {
         Store(uid, {kAnswered}, {});
         Store(uid, {kForwarded}, {});
       },
       {kAnswered, kSeen}},
      {"stored and taken back by another client",
       [&](UID uid) {
         Store(uid, {kAnswered}, {});
         Store(uid, {}, {kAnswered});
       },
       {kAnswered, kSeen}},
      {"stored, another client then cleared \\Seen",
       [&](UID uid) {
         Store(uid, {kAnswered}, {});
         Store(uid, {}, {kSeen});
       },
       {kAnswered}},
  };
  std::vector<UID> uids;
  for (std::size_t i = 0; i < cases.size(); ++i) uids.push_back(Append(Msg(int(i)), {kSeen}));
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::uint64_t before = ServerState().HighestModSeq;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = FileOf(uids[i]).substr(4);
    const std::string answered = name.substr(0, name.size() - 1) + "RS";
    Rename("cur/" + name, "cur/" + answered);  // the user answers it
    status::PendingOp op;
    op.kind = Kind::kRemoteFlags;
    op.uid = uids[i];
    op.filename = answered;
    op.oldFlags = {kSeen};
    op.newFlags = {kAnswered, kSeen};
    op.modSeq = before;
    Pend(op);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].between(uids[i]);

  ASSERT_THAT(Sync(true, true), IsOk());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_THAT(ServerFlags(uids[i]), UnorderedElementsAreArray(cases[i].server));
    EXPECT_THAT(maildir::Maildir::parseFilename(FileOf(uids[i])).flags,
                UnorderedElementsAreArray(cases[i].server));
  }
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

// A rename noted for a server change and then cut short, before or after the
// file was renamed, and what the user and the mail reader did before the
// restart. A file that shows the whole of the rename's own change was
// renamed; one that shows less of it gets the server's change again, whatever
// else happened to it (moved from new to cur, its mode changed, the rename
// made and taken back, part of the change made by the user).
TEST_F(SettleTest, LocalFlagsDecidedFromTheRenamesOwnChange) {
  struct Case {
    const char* what;
    flags::FlagList serverAdds;  // another client's change, which the rename was to bring
    // The folder after the note: `rel` is the file's "new/<prefix>:2,"; returns
    // the name the note gives the file before its rename.
    std::function<std::string(const std::string& rel)> between;
    std::string letters;  // both sides' flags at the end, as letters
  };
  auto moveToCur = [&](const std::string& rel, const std::string& letters) {
    Rename(rel, "cur/" + rel.substr(4) + letters);
  };
  const std::vector<Case> cases = {
      {"never renamed", {kSeen}, [](const std::string& rel) { return rel.substr(4); }, "S"},
      {"renamed, and taken back by the user",
       {kSeen},
       [&](const std::string& rel) {
         moveToCur(rel, "S");
         Rename("cur/" + rel.substr(4) + "S", rel);
         return rel.substr(4);
       },
       "S"},
      {"renamed",
       {kFlagged},
       [&](const std::string& rel) {
         Rename(rel, rel + "F");
         return rel.substr(4);
       },
       "F"},
      {"never renamed, moved to cur by a mail reader",
       {kFlagged},
       [&](const std::string& rel) {
         moveToCur(rel, "");
         return rel.substr(4);
       },
       "F"},
      {"never renamed, its mode changed",
       {kFlagged},
       [&](const std::string& rel) {
         EXPECT_EQ(::chmod((Dir() + "/" + rel).c_str(), 0600), 0);
         return rel.substr(4);
       },
       "F"},
      // The user read it while the daemon was stopped, and another client
      // marked it read and answered: the rename adds only R, and the S the
      // file has proves nothing.
      {"never renamed, read by the user before",
       {kAnswered, kSeen},
       [&](const std::string& rel) {
         moveToCur(rel, "S");
         return rel.substr(4) + "S";
       },
       "RS"},
      // Another client marked it read and answered, and the user read it
      // after the note: the file shows part of the rename's change, which a
      // rename never leaves.
      {"never renamed, read by the user since",
       {kAnswered, kSeen},
       [&](const std::string& rel) {
         moveToCur(rel, "S");
         return rel.substr(4);
       },
       "RS"},
  };
  std::vector<UID> uids;
  for (std::size_t i = 0; i < cases.size(); ++i) uids.push_back(Append(Msg(int(i))));
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::uint64_t before = StoredModSeq();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string rel = FileOf(uids[i]);
    ASSERT_TRUE(rel.starts_with("new/")) << rel;
    Store(uids[i], cases[i].serverAdds, {});
    status::PendingOp op;
    op.kind = Kind::kLocalFlags;
    op.uid = uids[i];
    op.filename = cases[i].between(rel);
    op.newFilename = maildir::Maildir::NameWithFlags(op.filename, {cases[i].serverAdds, {}});
    op.newFlags = cases[i].serverAdds;
    Pend(op);
  }

  ASSERT_THAT(Sync(true, true), IsOk());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(maildir::Maildir::formatFlags(ServerFlags(uids[i])), cases[i].letters);
    EXPECT_THAT(FileOf(uids[i]), ::testing::EndsWith(":2," + cases[i].letters));
  }
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_GT(StoredModSeq(), before);
  EXPECT_TRUE(RoundTrip());
}

}  // namespace
}  // namespace vellmoor::sync::testing
