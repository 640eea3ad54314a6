// Operations cut short between their change and their row, as a process
// killed there (or a reply lost with its connection) leaves them: the change
// made on one side, the pending entry noted before it, no row. The next
// synchronisation records what was made and forgets what was not, so nothing
// is copied twice and no flag change is undone, also when the user changed
// the message again in between.
//
// Each test stages that state by hand, against Dovecot and a real folder;
// tests/daemon/e2e_crash_test.cc ends the real daemon at each of these steps.
#include <chrono>
#include <thread>

#include "lib/base/sha256.h"
#include "tests/sync/fixture.h"

namespace vellmoor::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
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
  std::vector<status::PendingOp> Pending() { return repo_.GetPending("INBOX").value(); }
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

// Stored on the server, killed before the row, and the user cleared the flag
// on the server before the restart: the stale row must not be read as a
// local change still to send.
TEST_F(SettleTest, RemoteFlagsStoredWithoutTheirRowAndChangedAgain) {
  const UID uid = Append(Msg(1), {kSeen});
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::string name = FileOf(uid).substr(4);
  const std::uint64_t before = ServerState().HighestModSeq;
  Rename("cur/" + name, "cur/" + name.substr(0, name.size() - 1) + "RS");  // the user answers
  status::PendingOp op;
  op.kind = Kind::kRemoteFlags;
  op.uid = uid;
  op.filename = name.substr(0, name.size() - 1) + "RS";
  op.oldFlags = {kSeen};
  op.newFlags = {kAnswered, kSeen};
  op.modSeq = before;
  Pend(op);
  Store(uid, {kAnswered}, {});  // the STORE that was cut short
  Store(uid, {}, {kAnswered});  // the user's change on the server since

  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_THAT(ServerFlags(uid), ElementsAre(kSeen));
  EXPECT_THAT(Files(), ElementsAre("cur/" + name));
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

// Noted but never stored: the local change is sent again.
TEST_F(SettleTest, RemoteFlagsNeverStored) {
  const UID uid = Append(Msg(1), {kSeen});
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::string name = FileOf(uid).substr(4);
  const std::string answered = name.substr(0, name.size() - 1) + "RS";
  Rename("cur/" + name, "cur/" + answered);
  status::PendingOp op;
  op.kind = Kind::kRemoteFlags;
  op.uid = uid;
  op.filename = answered;
  op.oldFlags = {kSeen};
  op.newFlags = {kAnswered, kSeen};
  op.modSeq = ServerState().HighestModSeq;
  Pend(op);

  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_THAT(ServerFlags(uid), UnorderedElementsAre(kSeen, kAnswered));
  EXPECT_THAT(Files(), ElementsAre("cur/" + answered));
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

// Renamed for a server change, killed before the row, and the user undid the
// change locally before the restart: the user's change goes to the server
// rather than the server's being applied to the file once more. And a rename
// that never happened is made.
TEST_F(SettleTest, LocalFlagsRenamedWithoutTheirRow) {
  const UID read = Append(Msg(1));
  const UID unread = Append(Msg(2));
  ASSERT_THAT(Sync(true, true), IsOk());
  const std::uint64_t before = StoredModSeq();
  Store(read, {kSeen}, {});
  Store(unread, {kSeen}, {});
  for (UID uid : {read, unread}) {
    const std::string name = FileOf(uid).substr(4);
    struct stat st;
    ASSERT_EQ(::stat((Dir() + "/new/" + name).c_str(), &st), 0);
    status::PendingOp op;
    op.kind = Kind::kLocalFlags;
    op.uid = uid;
    op.filename = name;
    op.newFilename = name + "S";
    op.newFlags = {kSeen};
    // `read`'s rename was made, and the user marked it unread again since:
    // its name is the old one, its change time not. `unread`'s was never
    // made.
    op.changeTime =
        uid == read ? 1 : std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
    Pend(op);
  }
  const std::string name = FileOf(read).substr(4);

  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_THAT(ServerFlags(read), IsEmpty());
  EXPECT_THAT(ServerFlags(unread), ElementsAre(kSeen));
  EXPECT_EQ(FileOf(read), "new/" + name);
  EXPECT_THAT(FileOf(unread), ::testing::EndsWith(":2,S"));
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_GT(StoredModSeq(), before);
  EXPECT_TRUE(RoundTrip());
}

}  // namespace
}  // namespace vellmoor::sync::testing
