// Files written straight into new or cur rather than delivered through tmp:
// uploaded at once like any new file, and looked at again once they have been
// left alone, so that the server never keeps a copy of part of one. Against
// Dovecot and a real folder.
#include "src/sync/young.h"

#include <chrono>
#include <thread>

#include "lib/base/sha256.h"
#include "tests/support/files.h"
#include "tests/sync/fixture.h"

namespace vellmoor::sync::testing {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::Pair;
using ::testing::SizeIs;
using ::vellmoor::testing::ReadFile;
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
  std::map<UID, std::string> Contents(const std::string& mailbox = "INBOX") {
    auto s = other_->SelectMailbox(scope_, mailbox, std::nullopt);
    EXPECT_TRUE(s.has_value());
    std::map<UID, std::string> out;
    if (!s) return out;
    const std::map<UID, imap::Message> listed = s->Handle->ListMessages(scope_).value();
    for (const auto& [uid, m] : listed) {
      out[uid] = s->Handle->FetchMessage(scope_, uid).value().Body.value_or("");
    }
    return out;
  }
  std::vector<status::PendingOp> Pending(const std::string& mailbox = "INBOX") {
    return repo_.GetPending(mailbox).value();
  }

  // Appends `more` to the file, as a writer that goes on.
  void Write(const std::string& path, const std::string& more) {
    std::ofstream(path, std::ios::app | std::ios::binary) << more;
  }
  // The server holds `content` in `mailbox` once and nothing else, nothing is
  // pending, and both sides agree.
  void ExpectWholeOnce(const std::string& content, const std::string& mailbox = "INBOX") {
    const auto contents = Contents(mailbox);
    ASSERT_THAT(contents, SizeIs(1));
    EXPECT_EQ(contents.begin()->second, content);
    EXPECT_THAT(Pending(mailbox), IsEmpty());
    EXPECT_TRUE(RoundTrip(mailbox));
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

// Another client acts on the server's copy of the part of a file that was
// uploaded while a writer was still at it: sets a flag on it, moves it to
// another mailbox, or deletes it. What meets this first is either the look at
// the file once it has been left alone (a local scan) or a remote scan while
// the writer is still at work. Either way the server ends with the whole
// message once, with the other client's flag, and the file stays whole.
TEST_F(YoungFileTest, WhatAnotherClientDidToTheCopyOfAPartOutlivesItsReplacement) {
  enum class First { kTheLookAgain, kARemoteScan };
  const std::string kFlagged(flags::kFlagged);
  ASSERT_THAT(other_->CreateMailbox(scope_, "Archive"), IsOk());
  struct Case {
    const char* what;
    std::function<void(const std::string& mailbox, UID part)> act;
    First first;
    flags::FlagList flags;  // of the server's copy at the end
    std::string file;       // the file at the end
  };
  auto flag = [&](const std::string& mailbox, UID part) { Store(part, {kFlagged}, {}, mailbox); };
  auto move = [&](const std::string& mailbox, UID part) {
    Append(kHead, {}, "Archive");
    Expunge(part, mailbox);
  };
  auto remove = [&](const std::string& mailbox, UID part) { Expunge(part, mailbox); };
  const std::vector<Case> cases = {
      {"flag set, then the look again",
       flag,
       First::kTheLookAgain,
       {kFlagged},
       "new/1700000000.grow:2,F"},
      {"flag set, then a remote scan",
       flag,
       First::kARemoteScan,
       {kFlagged},
       "new/1700000000.grow:2,F"},
      {"moved, then the look again", move, First::kTheLookAgain, {}, "new/1700000000.grow"},
      {"moved, then a remote scan", move, First::kARemoteScan, {}, "new/1700000000.grow"},
      {"deleted, then the look again", remove, First::kTheLookAgain, {}, "new/1700000000.grow"},
      {"deleted, then a remote scan", remove, First::kARemoteScan, {}, "new/1700000000.grow"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string box = "Box" + std::to_string(i);
    Folder(box);
    ASSERT_THAT(other_->CreateMailbox(scope_, box), IsOk());
    ASSERT_THAT(Sync(true, true, {}, std::nullopt, box), IsOk());
    const std::string path = Put("new/1700000000.grow", kHead, box);
    ASSERT_THAT(Sync(true, false, {}, std::nullopt, box), IsOk());
    const auto uploaded = Contents(box);
    ASSERT_THAT(uploaded, SizeIs(1));
    Write(path, "second part\r\n");
    c.act(box, uploaded.begin()->first);
    if (c.first == First::kARemoteScan) {
      Modified(path, std::chrono::milliseconds(0));  // the writer is at it
      ASSERT_THAT(Sync(false, true, {}, std::nullopt, box), IsOk());
    }
    ASSERT_THAT(Files(box), SizeIs(1));  // renamed, perhaps
    Modified(Dir(box) + "/" + Files(box).front(), kLeftAlone);
    ASSERT_THAT(Sync(true, false, {}, std::nullopt, box), IsOk());  // the look again
    ASSERT_THAT(Sync(true, true, {}, std::nullopt, box), IsOk());

    ExpectWholeOnce(kWhole, box);
    EXPECT_EQ(Server(box).begin()->second.Flags, c.flags);
    EXPECT_THAT(Files(box), ElementsAre(c.file));
    EXPECT_EQ(ReadFile(Dir(box) + "/" + c.file), kWhole);
  }
  // What was moved stays where it was moved to.
  EXPECT_THAT(Contents("Archive"), ElementsAre(Pair(_, kHead), Pair(_, kHead)));
}

// A file created empty and written a moment later (what cp and download
// tools do): while it is empty and young it is no message yet, so it is not
// sent, and nothing failed; once written it is sent whole, although its name,
// and so the folder's print, never changed.
TEST_F(YoungFileTest, FileStillEmptyIsSentOnceWritten) {
  const std::string path = Put("new/1700000000.copy", "");
  const Syncer first = MakeSyncer();
  ASSERT_THAT(first.Sync(scope_, {}, true, false, std::nullopt), IsOk());
  EXPECT_THAT(Contents(), IsEmpty());
  EXPECT_EQ(logs_.Count(" ERR "), 0);
  EXPECT_THAT(first.lookAgainAt(), Optional(ModifiedAt(StampOf(path).value()) + kStill));

  Write(path, kWhole);
  Modified(path, kLeftAlone);
  ASSERT_THAT(Sync(true, false), IsOk());
  ExpectWholeOnce(kWhole);
}

// Killed after the APPEND of a file still being written, beside an upload
// that never reached the server: at the restart the copy is found while the
// file is young, and recorded only after the wait for the other upload, once
// the file no longer is. Whether it may still have been written to is judged
// at the read, so that what the writer added meanwhile replaces the copy.
TEST_F(YoungFileTest, CopyReadYoungIsLookedAtAgainHoweverLongTheSearchWaited) {
  using std::chrono::milliseconds;
  const std::uint64_t before = ServerState().HighestModSeq;
  const std::string path = Put("new/1700000000.grow", kHead);
  Modified(path, milliseconds(1500));
  const UID part = Append(kHead);
  Put("new/1700000000.lost", Msg(7));
  const std::int64_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto note = [&](const std::string& name, const std::string& content, std::int64_t notedAt) {
    status::PendingOp op;
    op.kind = Kind::kUpload;
    op.filename = name;
    op.modSeq = before;
    op.digest = Sha256Hex(content);
    op.size = content.size();
    op.notedAt = notedAt;
    return status::Repository::MessageWrite{
        status::Repository::MessageWrite::Kind::kPend, "INBOX", 0, "", {}, op};
  };
  // The lost one was noted 2 s ago: it is looked for again 3 s later.
  for (const Error& err : repo_.ApplyWrites(
           {note("1700000000.grow", kHead, now), note("1700000000.lost", Msg(7), now - 2)})) {
    ASSERT_THAT(err, IsOk());
  }

  ASSERT_THAT(Sync(false, false), IsOk());
  EXPECT_THAT(Pending(), ElementsAre(AllOf(Field(&status::PendingOp::kind, Kind::kCheck),
                                           Field(&status::PendingOp::uid, part))));
  Write(path, "second part\r\n");
  Modified(path, kLeftAlone);
  ASSERT_THAT(Sync(true, true), IsOk());
  std::vector<std::string> contents;
  for (const auto& [uid, content] : Contents()) contents.push_back(content);
  EXPECT_THAT(contents, ::testing::UnorderedElementsAre(kWhole, Msg(7)));
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_TRUE(RoundTrip());
}

}  // namespace
}  // namespace vellmoor::sync::testing
