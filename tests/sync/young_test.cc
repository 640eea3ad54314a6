// Files written straight into new or cur rather than delivered through tmp:
// uploaded at once like any new file, and looked at again once they have been
// left alone, so that the server never keeps a copy of part of one. Against
// Dovecot and a real folder.
#include "src/sync/young.h"

#include <chrono>
#include <thread>

#include "lib/base/sha256.h"
#include "tests/sync/fixture.h"

namespace vellmoor::sync::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::Pair;
using ::testing::SizeIs;
using Kind = status::PendingOp::Kind;

const std::string kSeen(flags::kSeen);

class YoungFileTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    Folder();
    ASSERT_THAT(Sync(true, true), IsOk());  // the mailbox is known
  }

  // The server's messages with their content.
  std::map<UID, std::string> Contents() {
    auto s = other_->SelectMailbox(scope_, "INBOX", std::nullopt);
    EXPECT_TRUE(s.has_value());
    std::map<UID, std::string> out;
    if (!s) return out;
    const std::map<UID, imap::Message> listed = s->Handle->ListMessages(scope_).value();
    for (const auto& [uid, m] : listed) {
      out[uid] = s->Handle->FetchMessage(scope_, uid).value().Body.value_or("");
    }
    return out;
  }
  std::vector<status::PendingOp> Pending() { return repo_.GetPending("INBOX").value(); }

  // Appends `more` to the file, as a writer that goes on.
  void Write(const std::string& path, const std::string& more) {
    std::ofstream(path, std::ios::app | std::ios::binary) << more;
  }
  // Waits until the time a Syncer asked to look at the folder again.
  void WaitFor(const Syncer& s) {
    ASSERT_TRUE(s.lookAgainAt().has_value());
    std::this_thread::sleep_until(*s.lookAgainAt());
  }
};

const std::string kHead = "From: a@example.org\r\nSubject: growing\r\n\r\nfirst part\r\n";
const std::string kWhole = kHead + "second part\r\n";

// A writer that pauses halfway, between a scan and the next: the first half
// is uploaded, the file is looked at again when asked for, kept while it is
// still being written, and its copy replaced once it has been left alone, by
// a synchronisation that was not asked for a local scan.
TEST_F(YoungFileTest, FileWrittenAfterItsUploadIsReplacedWhole) {
  const std::string path = Put("new/1700000000.grow", kHead);
  const Syncer first = MakeSyncer();
  ASSERT_THAT(first.Sync(scope_, {}, true, false, std::nullopt), IsOk());
  const auto uploaded = Contents();
  ASSERT_THAT(uploaded, SizeIs(1));
  const UID part = uploaded.begin()->first;
  EXPECT_EQ(uploaded.begin()->second, kHead);
  EXPECT_THAT(Pending(), ElementsAre(AllOf(Field(&status::PendingOp::kind, Kind::kCheck),
                                           Field(&status::PendingOp::uid, part))));
  const auto stamp = StampOf(path).value();
  EXPECT_THAT(first.lookAgainAt(), Optional(ModifiedAt(stamp) + kStill));

  Write(path, "second part\r\n");
  const Syncer second = MakeSyncer();
  ASSERT_THAT(second.Sync(scope_, {}, true, false, std::nullopt), IsOk());
  EXPECT_THAT(Contents(), ElementsAre(std::pair{part, kHead}));  // still being written
  EXPECT_THAT(second.lookAgainAt(), Optional(ModifiedAt(StampOf(path).value()) + kStill));

  WaitFor(second);
  const Syncer third = MakeSyncer();
  ASSERT_THAT(third.Sync(scope_, {}, false, true, std::nullopt), IsOk());
  EXPECT_TRUE(logs_.Has(fmt::format(
      "INF File changed after its upload; replacing the server's copy mailbox=INBOX uid={} "
      "filename=1700000000.grow",
      part)));
  const auto whole = Contents();
  ASSERT_THAT(whole, SizeIs(1));
  EXPECT_GT(whole.begin()->first, part);
  EXPECT_EQ(whole.begin()->second, kWhole);
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_EQ(third.lookAgainAt(), std::nullopt);
  EXPECT_TRUE(RoundTrip());
}

// What became of files uploaded while young, once they have been left alone:
// the copy of one that is as it was read stays (a rename keeps what the file
// holds); one written to, or replaced by another file, is uploaded anew; one
// deleted is deleted on the server.
TEST_F(YoungFileTest, CheckedFilesDecidedByWhatTheyShowOnceLeftAlone) {
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const std::string& path)> after;  // what happens once it is uploaded
    std::string content;                                 // on the server at the end; "" none
    bool sameCopy;                                       // the copy first uploaded
    flags::FlagList flags;                               // of the server's copy
  };
  const std::vector<Case> cases = {
      {"left alone", "1700000000.alone", [](const std::string&) {}, Msg(1), true, {}},
      {"read in a mail reader",
       "1700000000.read",
       [&](const std::string& p) {
         std::filesystem::rename(p, Dir() + "/cur/1700000000.read:2,S");
       },
       Msg(2),
       true,
       {kSeen}},
      {"deleted",
       "1700000000.gone",
       [](const std::string& p) { std::filesystem::remove(p); },
       "",
       false,
       {}},
      {"written to and read",
       "1700000000.more",
       [&](const std::string& p) {
         Write(p, "more\r\n");
         std::filesystem::rename(p, Dir() + "/cur/1700000000.more:2,S");
       },
       Msg(4) + "more\r\n",
       false,
       {kSeen}},
      // The same bytes again, under the same name: another file all the same.
      {"replaced",
       "1700000000.again",
       [&](const std::string& p) {
         const std::string tmp = Put("tmp/1700000000.again", Msg(5));
         std::filesystem::rename(tmp, p);
       },
       Msg(5),
       false,
       {}},
  };
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    paths.push_back(Put(std::string("new/") + cases[i].name, Msg(int(i) + 1)));
  }
  ASSERT_THAT(Sync(true, false), IsOk());
  EXPECT_THAT(Pending(), SizeIs(cases.size()));
  std::map<std::string, UID> first;
  for (const auto& [uid, row] : Rows()) first[row.Filename] = uid;
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].after(paths[i]);
  std::this_thread::sleep_for(kStill + std::chrono::milliseconds(200));

  ASSERT_THAT(Sync(true, true), IsOk());
  const auto contents = Contents();
  const auto server = Server();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const UID was = first.at(cases[i].name);
    if (cases[i].content.empty()) {
      EXPECT_FALSE(contents.contains(was));
      continue;
    }
    UID now = 0;
    for (const auto& [uid, content] : contents) {
      if (content == cases[i].content) now = uid;
    }
    ASSERT_NE(now, 0u);
    EXPECT_EQ(now == was, cases[i].sameCopy);
    EXPECT_EQ(server.at(now).Flags, cases[i].flags);
  }
  EXPECT_THAT(contents, SizeIs(4));
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

// Killed between deleting the copy of a file written to after its upload and
// removing its row: the note and the row are still there, the copy is not.
// The next run deletes the copy again, to no effect, before the remote scan
// could take the row for a message deleted on the server (and delete the
// file), and uploads the file once.
TEST_F(YoungFileTest, ReplacementCutShortAfterTheCopyWasDeleted) {
  const std::string path = Put("new/1700000000.grow", kHead);
  ASSERT_THAT(Sync(true, false), IsOk());
  const UID part = Contents().begin()->first;
  Write(path, "second part\r\n");
  std::this_thread::sleep_until(ModifiedAt(StampOf(path).value()) + kStill);
  Expunge(part);

  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_THAT(Files(), ElementsAre("new/1700000000.grow"));
  const auto whole = Contents();
  ASSERT_THAT(whole, SizeIs(1));
  EXPECT_EQ(whole.begin()->second, kWhole);
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

// Killed after the APPEND of a file still being written: at the restart its
// copy holds what the file holds (so far), and is recorded for it, with the
// same note as after an upload, so that what the file gets later replaces it.
TEST_F(YoungFileTest, CopyOfAnUploadCutShortIsCheckedLikeAnUpload) {
  const std::uint64_t before = ServerState().HighestModSeq;
  const std::string path = Put("new/1700000000.grow", kHead);
  const UID part = Append(kHead);
  status::PendingOp op;
  op.kind = Kind::kUpload;
  op.filename = "1700000000.grow";
  op.modSeq = before;
  op.digest = Sha256Hex(kHead);
  op.size = kHead.size();
  op.notedAt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ASSERT_THAT(repo_.ApplyWrites(
                  {{status::Repository::MessageWrite::Kind::kPend, "INBOX", 0, "", {}, op}})[0],
              IsOk());

  const Syncer first = MakeSyncer();
  ASSERT_THAT(first.Sync(scope_, {}, false, false, std::nullopt), IsOk());
  EXPECT_TRUE(first.lookAgainAt().has_value());
  EXPECT_THAT(Rows(),
              ElementsAre(Pair(part, Field(&status::MessageStatus::Filename, "1700000000.grow"))));
  Write(path, "second part\r\n");
  std::this_thread::sleep_until(ModifiedAt(StampOf(path).value()) + kStill);

  ASSERT_THAT(Sync(true, true), IsOk());
  const auto whole = Contents();
  ASSERT_THAT(whole, SizeIs(1));
  EXPECT_EQ(whole.begin()->second, kWhole);
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

}  // namespace
}  // namespace vellmoor::sync::testing
