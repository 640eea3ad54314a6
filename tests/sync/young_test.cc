// Files written straight into new or cur rather than delivered through tmp:
// uploaded at once like any new file, and looked at again once they have been
// left alone, so that the server never keeps a copy of part of one. Against
// Dovecot and a real folder.
#include "src/sync/young.h"

#include <chrono>
#include <thread>

#include "lib/base/sha256.h"
#include "src/sync/errors.h"
#include "tests/support/fault_env.h"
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
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using ::vellmoor::testing::FaultEnv;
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

// A mailbox that keeps no modification sequences (a store whose indexes
// live in memory answers SELECT with NOMODSEQ, and refuses MODSEQ and
// UNCHANGEDSINCE there): the flags of the copy to be replaced are read alone,
// and the copy is deleted without a condition. Another client's flag on it is
// carried over all the same.
class YoungFileWithoutModSeqTest : public YoungFileTest {
 protected:
  std::vector<std::string> UserSettings() const override {
    return {"mail_location=maildir:~/Maildir:LAYOUT=fs:INDEX=MEMORY"};
  }
};

TEST_F(YoungFileWithoutModSeqTest, FileWrittenAfterItsUploadIsReplacedWhole) {
  ASSERT_TRUE(ServerState().NoModSeq);
  const std::string path = Put("new/1700000000.grow", kHead);
  ASSERT_THAT(Sync(true, false), IsOk());
  const auto uploaded = Contents();
  ASSERT_THAT(uploaded, SizeIs(1));
  Store(uploaded.begin()->first, {std::string(flags::kFlagged)}, {});
  Write(path, "second part\r\n");
  Modified(path, kLeftAlone);

  ASSERT_THAT(Sync(true, true), IsOk());
  ExpectWholeOnce(kWhole);
  EXPECT_EQ(Server().begin()->second.Flags, flags::FlagList{std::string(flags::kFlagged)});
  EXPECT_THAT(Files(), ElementsAre("new/1700000000.grow:2,F"));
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

// Another client acts on the server's copy of a file uploaded while it may
// still have been written to: sets a flag on it, moves it to another mailbox,
// or deletes it. What meets this first is either the look at the file once it
// has been left alone (a local scan) or a remote scan while the file is still
// young. A file that a writer went on with ends whole on the server once,
// with the other client's flag, and stays whole here: a move or a deletion
// took only the part. A file that was whole already (delivered through tmp
// a moment before, never written again) is deleted here as it was there: the
// move or the deletion is honoured once the file has been left alone.
TEST_F(YoungFileTest, WhatAnotherClientDidToTheCopyOfAYoungFileIsKeptOrHonoured) {
  enum class First { kTheLookAgain, kARemoteScan };
  const std::string kFlagged(flags::kFlagged);
  ASSERT_THAT(other_->CreateMailbox(scope_, "Archive"), IsOk());
  struct Case {
    const char* what;
    bool whole;  // the file is whole from the start, else a writer goes on with it
    std::function<void(const std::string& mailbox, UID uid)> act;
    First first;
    flags::FlagList flags;  // of the server's copy at the end
    std::string file;       // the file at the end; "" none (nor a copy)
    // Set up on the folder's Env for the look again, when given.
    std::function<void(FaultEnv& env, const std::string& dir)> race;
  };
  auto flag = [&](const std::string& mailbox, UID uid) { Store(uid, {kFlagged}, {}, mailbox); };
  auto move = [&](const std::string& mailbox, UID uid) {
    Append(Contents(mailbox).at(uid), {}, "Archive");
    Expunge(uid, mailbox);
  };
  auto remove = [&](const std::string& mailbox, UID uid) { Expunge(uid, mailbox); };
  // A mail reader shows the message, and moves the file to cur as "read",
  // just as the other client's flag is being carried to it.
  auto readMeanwhile = [](FaultEnv& env, const std::string& dir) {
    auto fired = std::make_shared<bool>(false);
    env.OnCall([=](const FaultEnv::Call& c) {
      if (c.op != maildir::Op::kRename || *fired) return;
      *fired = true;
      std::filesystem::rename(c.path, dir + "/cur/1700000000.grow:2,S");
    });
  };
  const std::vector<Case> cases = {
      {"flag set, then the look again",
       false,
       flag,
       First::kTheLookAgain,
       {kFlagged},
       "new/1700000000.grow:2,F",
       nullptr},
      {"flag set, then a remote scan",
       false,
       flag,
       First::kARemoteScan,
       {kFlagged},
       "new/1700000000.grow:2,F",
       nullptr},
      {"flag set, then read in a mail reader as the look again carries it",
       false,
       flag,
       First::kTheLookAgain,
       {kFlagged, kSeen},
       "cur/1700000000.grow:2,FS",
       readMeanwhile},
      {"moved, then the look again",
       false,
       move,
       First::kTheLookAgain,
       {},
       "new/1700000000.grow",
       nullptr},
      {"moved, then a remote scan",
       false,
       move,
       First::kARemoteScan,
       {},
       "new/1700000000.grow",
       nullptr},
      {"deleted, then the look again",
       false,
       remove,
       First::kTheLookAgain,
       {},
       "new/1700000000.grow",
       nullptr},
      {"deleted, then a remote scan",
       false,
       remove,
       First::kARemoteScan,
       {},
       "new/1700000000.grow",
       nullptr},
      {"whole, moved, then the look again", true, move, First::kTheLookAgain, {}, "", nullptr},
      {"whole, moved, then a remote scan", true, move, First::kARemoteScan, {}, "", nullptr},
      {"whole, deleted, then a remote scan", true, remove, First::kARemoteScan, {}, "", nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string box = "Box" + std::to_string(i);
    Folder(box);
    ASSERT_THAT(other_->CreateMailbox(scope_, box), IsOk());
    ASSERT_THAT(Sync(true, true, {}, std::nullopt, box), IsOk());
    const std::string path = Put("new/1700000000.grow", c.whole ? kWhole : kHead, box);
    // Delivered a second ago: young for one more.
    if (c.whole) Modified(path, std::chrono::seconds(1));
    const WallTime leftAlone = ModifiedAt(StampOf(path).value()) + kStill;
    ASSERT_THAT(Sync(true, false, {}, std::nullopt, box), IsOk());
    const auto uploaded = Contents(box);
    ASSERT_THAT(uploaded, SizeIs(1));
    if (!c.whole) Write(path, "second part\r\n");
    c.act(box, uploaded.begin()->first);
    if (c.first == First::kARemoteScan) {
      if (!c.whole) Modified(path, std::chrono::milliseconds(0));  // the writer is at it
      ASSERT_THAT(Sync(false, true, {}, std::nullopt, box), IsOk());
    }
    if (c.whole) {
      std::this_thread::sleep_until(leftAlone);
    } else {
      ASSERT_THAT(Files(box), SizeIs(1));  // renamed, perhaps
      Modified(Dir(box) + "/" + Files(box).front(), kLeftAlone);
    }
    FaultEnv env;
    if (c.race) c.race(env, Dir(box));
    ASSERT_THAT(MakeSyncer(box, &env).Sync(scope_, {}, true, false, std::nullopt),
                IsOk());  // the look again
    ASSERT_THAT(Sync(true, true, {}, std::nullopt, box), IsOk());

    if (c.file.empty()) {
      EXPECT_THAT(Contents(box), IsEmpty());
      EXPECT_THAT(Files(box), IsEmpty());
      EXPECT_THAT(Pending(box), IsEmpty());
      EXPECT_TRUE(RoundTrip(box));
      continue;
    }
    ExpectWholeOnce(kWhole, box);
    EXPECT_THAT(Server(box).begin()->second.Flags, UnorderedElementsAreArray(c.flags));
    EXPECT_THAT(Files(box), ElementsAre(c.file));
    EXPECT_EQ(ReadFile(Dir(box) + "/" + c.file), kWhole);
  }
  // What was moved stays where it was moved to, as it was.
  EXPECT_THAT(Contents("Archive"), UnorderedElementsAre(Pair(_, kHead), Pair(_, kHead),
                                                        Pair(_, kWhole), Pair(_, kWhole)));
}

// The remote scan finds the copy of a file gone (another client moved or
// deleted it) while the file's note to look at it again stands: the file
// decides. One that may still be being written waits, row and note kept, and
// the server's side is to be looked at again too; one left alone as it was
// read is deleted with its row, the move honoured; one left alone that changed
// since it was read holds what the server never had, and stays, without its
// row, to be uploaded. No server is needed: the copy is gone already.
TEST_F(YoungFileTest, ACopyGoneIsDecidedByWhatItsFileShows) {
  struct Case {
    const char* what;
    std::chrono::milliseconds age;  // of the file's last change
    bool asRead;                    // the note holds the file's stamp as it is
    bool waits;                     // ErrFileNotLeftAlone
    bool fileStays;
  };
  const std::vector<Case> cases = {
      {"still being written", std::chrono::milliseconds(0), true, true, true},
      {"left alone as it was read", kLeftAlone, true, false, false},
      {"left alone, written since it was read", kLeftAlone, false, false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const UID uid = 100 + static_cast<UID>(i);
    const std::string name = "1700000000.gone" + std::to_string(i);
    const std::string path = Put("new/" + name, Msg(int(i)));
    Modified(path, c.age);
    status::FileStamp read = StampOf(path).value();
    if (!c.asRead) read.size -= 1;
    const status::PendingOp note = CheckNote(uid, name, read);
    using Write = status::Repository::MessageWrite;
    for (const Error& err :
         repo_.ApplyWrites({{Write::Kind::kAdd, "INBOX", uid, name, {}, std::nullopt},
                            {Write::Kind::kPend, "INBOX", 0, "", {}, note}})) {
      ASSERT_THAT(err, IsOk());
    }

    const Syncer s = MakeSyncer();
    Result<bool> removed = s.deleteLocalMessage(scope_, uid, nullptr, &note);
    if (c.waits) {
      EXPECT_THAT(removed, ErrorIs(ErrFileNotLeftAlone));
      EXPECT_TRUE(s.lookAgainRemote());
      EXPECT_THAT(s.lookAgainAt(), Optional(ModifiedAt(StampOf(path).value()) + kStill));
    } else {
      ASSERT_THAT(removed, IsOk());
      EXPECT_EQ(*removed, !c.fileStays);
      EXPECT_FALSE(s.lookAgainRemote());
    }
    EXPECT_EQ(std::filesystem::exists(path), c.fileStays);
    EXPECT_EQ(Rows().contains(uid), c.waits);
    EXPECT_EQ(Pending().size(), c.waits ? 1u : 0u);
    if (c.waits) {  // out of the way of the next case
      ASSERT_THAT(repo_.ApplyWrites({{Write::Kind::kRemove, "INBOX", uid, "", {}, note}})[0],
                  IsOk());
    }
  }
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
