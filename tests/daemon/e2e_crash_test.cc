// The daemon ended where an operation has changed one side and not yet
// recorded it: SIGKILL in the middle of large synchronisations, the crash
// points of every single-message operation (armed with VELLMOOR_CRASH_AT), and
// an APPEND whose reply is lost with its connection. After a restart both
// sides hold every message exactly once, and every flag as the last change
// made it, also when the user changed it again before the restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "src/maildir/maildir.h"
#include "tests/daemon/e2e.h"
#include "tests/daemon/proxy.h"
#include "tests/support/roundtrip.h"

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kMessages = 2000;

// The distinct "Subject: message N" numbers of the files of a local folder.
std::set<int> LocalSubjects(const std::string& dir, std::size_t* files) {
  std::set<int> out;
  *files = 0;
  for (const char* sub : {"/cur", "/new"}) {
    for (const auto& e : fs::directory_iterator(dir + sub)) {
      ++*files;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Subject: message ")) {
          out.insert(std::stoi(line.substr(17)));
          break;
        }
      }
    }
  }
  return out;
}

// After the restart: every message once on both sides, and the three sides
// in agreement.
void ExpectEveryMessageOnce(const DaemonSetup& setup, const AccountConfig& a, OtherClient& other,
                            const char* what, std::size_t atKill, int leftInTmp) {
  const std::map<UID, imap::Message> server = other.Messages("INBOX");
  std::printf("messages %s before the kill: %zu, left in tmp: %d, server: %zu\n", what, atKill,
              leftInTmp, server.size());
  EXPECT_EQ(server.size(), static_cast<std::size_t>(kMessages));
  std::size_t files = 0;
  const std::set<int> subjects = LocalSubjects(a.localPath + "/INBOX", &files);
  EXPECT_EQ(files, static_cast<std::size_t>(kMessages));
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kMessages));
  auto repo = setup.Repository(a);
  EXPECT_TRUE(::vellmoor::testing::CheckRoundTrip(other.client(), a.localPath, "INBOX", *repo));
}

TEST(CrashTest, SigkillDuringAFirstSynchronisationLosesNothing) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  OtherClient other(a.user);
  other.AppendMany("INBOX", 0, kMessages, 2048);
  setup.Write({a});

  std::size_t atKill = 0;
  {
    VellmoorProcess first(setup);
    ASSERT_TRUE(first.WaitUntil(
        [&] { return LocalFiles(a.localPath, "INBOX").size() >= kMessages / 4; }, 120s))
        << first.Output();
    first.Signal(SIGKILL);
    ASSERT_EQ(first.Wait(), 128 + SIGKILL);
    atKill = LocalFiles(a.localPath, "INBOX").size();
  }
  ASSERT_LT(atKill, static_cast<std::size_t>(kMessages)) << "the first run was not cut short";
  // What the killed process left in tmp is its own to clear at the restart
  // (the round-trip check wants tmp empty).
  const int leftInTmp = TmpFiles(a.localPath, "INBOX");

  VellmoorProcess second(setup);
  std::map<UID, imap::Message> server;
  ASSERT_TRUE(second.WaitUntil(
      [&] {
        server = other.Messages("INBOX");
        return server.size() >= kMessages &&
               LocalFiles(a.localPath, "INBOX").size() == server.size() &&
               second.Count("Sync completed") >= 2;
      },
      180s))
      << second.Output();
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(), 0) << second.Output();

  ExpectEveryMessageOnce(setup, a, other, "stored", atKill, leftInTmp);
}

// The other direction: messages appended to the server whose status rows were
// not yet written are found on the server by their content at the next
// start, not appended again.
TEST(CrashTest, SigkillDuringAFirstUploadLosesNothing) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  setup.Write({a});
  fs::create_directories(a.localPath + "/INBOX/new");
  fs::create_directories(a.localPath + "/INBOX/cur");
  for (int i = 0; i < kMessages; ++i) {
    WriteFile(a.localPath + "/INBOX/cur/1700000000." + std::to_string(i) + ".host:2,S",
              Msg(i, 2048));
  }
  OtherClient other(a.user);

  std::size_t atKill = 0;
  {
    VellmoorProcess first(setup);
    ASSERT_TRUE(
        first.WaitUntil([&] { return other.Messages("INBOX").size() >= kMessages / 4; }, 120s))
        << first.Output();
    first.Signal(SIGKILL);
    ASSERT_EQ(first.Wait(), 128 + SIGKILL);
    atKill = other.Messages("INBOX").size();
  }
  ASSERT_LT(atKill, static_cast<std::size_t>(kMessages)) << "the first run was not cut short";
  const int leftInTmp = TmpFiles(a.localPath, "INBOX");

  VellmoorProcess second(setup);
  std::map<UID, imap::Message> server;
  ASSERT_TRUE(second.WaitUntil(
      [&] {
        server = other.Messages("INBOX");
        return server.size() >= kMessages &&
               LocalFiles(a.localPath, "INBOX").size() == server.size() &&
               second.Count("Sync completed") >= 2 && second.Count("Sync changes applied") >= 2;
      },
      180s))
      << second.Output();
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(), 0) << second.Output();

  ExpectEveryMessageOnce(setup, a, other, "appended", atKill, leftInTmp);
}

// A kill between the two commands of a remote deletion (UID STORE +FLAGS
// \Deleted, then UID EXPUNGE) leaves the message on the server with \Deleted
// set, its row, and no local file: the state of a file deleted locally while
// another client changed the message's flags. The next start still deletes
// it on the server, although its remote scan finds no file to give the
// server's flags. With one worker, the start's local and remote scans of the
// last mailbox wait together and run as one task, remote scan first.
TEST(CrashTest, RemoteDeletionsCutShortBeforeTheirExpungesAreFinishedAfterTheRestart) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  a.maxConnections = 2;  // the listener's and one worker's
  OtherClient other(a.user);
  other.Create("Other");
  other.Create("Third");
  const std::vector<std::string> mailboxes = {"INBOX", "Other", "Third"};
  std::map<std::string, UID> gone;
  for (const std::string& m : mailboxes) {
    gone[m] = other.Append(m, Msg(1));
    other.Append(m, Msg(2));
  }
  setup.Write({a});
  {
    VellmoorProcess first(setup);
    ASSERT_TRUE(first.WaitUntil([&] {
      return LocalFiles(a.localPath, "INBOX").size() == 2 &&
             LocalFiles(a.localPath, "Other").size() == 2 &&
             LocalFiles(a.localPath, "Third").size() == 2 && first.Count("Sync completed") >= 3 &&
             RoundTrips(setup, a, mailboxes);
    })) << first.Output();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Output();
  }
  for (const std::string& m : mailboxes) {
    const std::string tag = ",U=" + std::to_string(gone[m]) + ":";
    for (const char* sub : {"/cur/", "/new/"}) {
      for (const auto& e : fs::directory_iterator(a.localPath + "/" + m + sub)) {
        if (e.path().filename().string().find(tag) != std::string::npos) fs::remove(e.path());
      }
    }
    ASSERT_EQ(LocalFiles(a.localPath, m).size(), 1u);
    other.Store(m, gone[m], {std::string(flags::kDeleted)}, {});
  }

  VellmoorProcess second(setup);
  // Until each deletion is recorded as well: a shutdown just after the
  // EXPUNGE would leave the row to the next start.
  EXPECT_TRUE(second.WaitUntil(
      [&] {
        return other.Messages("INBOX").size() == 1 && other.Messages("Other").size() == 1 &&
               other.Messages("Third").size() == 1 && second.Count(" deleted=1 errors=0") >= 3;
      },
      20s))
      << second.Output();
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(), 0) << second.Output();
  auto repo = setup.Repository(a);
  for (const std::string& m : mailboxes) {
    EXPECT_TRUE(::vellmoor::testing::CheckRoundTrip(other.client(), a.localPath, m, *repo));
  }
}

// ---- The crash points of the single-message operations ----

// The letters after ":2," of a file name.
std::string Letters(const std::string& name) {
  const std::size_t info = name.find(":2,");
  return info == std::string::npos ? "" : name.substr(info + 3);
}

// Gives the file `name` of <root>/INBOX the flag letters `letters`, as a mail
// reader does: moved to cur when it holds S.
void SetLetters(const AccountConfig& a, const std::string& name, const std::string& letters) {
  const std::string dir = a.localPath + "/INBOX/";
  const std::string from = dir + (fs::exists(dir + "cur/" + name) ? "cur/" : "new/") + name;
  const std::string prefix = name.substr(0, name.find(":2,"));
  const bool seen = letters.find('S') != std::string::npos;
  fs::rename(from, dir + (seen ? "cur/" : "new/") + prefix + ":2," + letters);
}

// The flags of the server's messages, each as its letters (sorted).
std::multiset<std::string> ServerLetters(OtherClient& other) {
  std::multiset<std::string> out;
  for (const auto& [uid, m] : other.Messages("INBOX")) {
    std::string letters = maildir::Maildir::formatFlags(m.Flags);
    out.insert(letters);
  }
  return out;
}

std::multiset<std::string> LocalLetters(const AccountConfig& a) {
  std::multiset<std::string> out;
  for (const std::string& name : LocalFiles(a.localPath, "INBOX")) out.insert(Letters(name));
  return out;
}

// Runs the daemon until the account's three sides agree, then stops it.
void RunUntilInAgreement(const DaemonSetup& setup, const AccountConfig& a, OtherClient& other) {
  VellmoorProcess daemon(setup);
  auto repo = setup.Repository(a);
  ::testing::AssertionResult agreed = ::testing::AssertionFailure();
  ASSERT_TRUE(daemon.WaitUntil([&] {
    if (daemon.Count("Sync completed") == 0) return false;
    agreed = ::vellmoor::testing::CheckRoundTrip(other.client(), a.localPath, "INBOX", *repo);
    return static_cast<bool>(agreed);
  })) << agreed.message()
      << "\n"
      << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

struct CrashCase {
  const char* step;  // the crash point, and which time it is reached
  // Brings the account to the state the operation starts from, with the
  // daemon stopped; returns what the running daemon is then given to do.
  std::function<void(const AccountConfig&, OtherClient&)> before;
  std::function<void(const AccountConfig&, OtherClient&)> trigger;
  // What the user does between the crash and the restart, and what the
  // letters of every message are at the end (the same on both sides).
  std::function<std::multiset<std::string>(const AccountConfig&, OtherClient&)> between;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.step; }

class CrashPointTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashPointTest, RestartFinishesTheOperation) {
  const CrashCase& c = GetParam();
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  a.maxConnections = 2;  // one worker: the operations of one task, in order
  setup.Write({a});
  fs::create_directories(a.localPath + "/INBOX/cur");
  fs::create_directories(a.localPath + "/INBOX/new");
  OtherClient other(a.user);
  if (c.before) c.before(a, other);
  RunUntilInAgreement(setup, a, other);

  {
    VellmoorProcess crashing(setup, {}, {std::string("VELLMOOR_CRASH_AT=") + c.step});
    ASSERT_TRUE(crashing.WaitLine("Sync completed")) << crashing.Output();
    if (c.trigger) c.trigger(a, other);
    ASSERT_EQ(crashing.Wait(), 128 + SIGKILL) << "not ended at " << c.step << "\n"
                                              << crashing.Output();
  }
  const std::multiset<std::string> want = c.between(a, other);
  RunUntilInAgreement(setup, a, other);

  EXPECT_EQ(ServerLetters(other), want);
  EXPECT_EQ(LocalLetters(a), want);
}

void ThreeOnTheServer(const AccountConfig&, OtherClient& other) {
  for (int i = 1; i <= 3; ++i) other.Append("INBOX", Msg(i));
}
void OneSeenOnTheServer(const AccountConfig&, OtherClient& other) {
  other.Append("INBOX", Msg(1), {std::string(flags::kSeen)});
}
void OneUnseenOnTheServer(const AccountConfig&, OtherClient& other) {
  other.Append("INBOX", Msg(1));
}
std::string OnlyFile(const AccountConfig& a) { return LocalFiles(a.localPath, "INBOX").at(0); }
// The user answers the one message there is.
void AnswerTheOnlyFile(const AccountConfig& a, OtherClient&) { SetLetters(a, OnlyFile(a), "RS"); }
UID OnlyUID(OtherClient& other) { return other.Messages("INBOX").begin()->first; }

const std::string kSeenF(flags::kSeen), kFlaggedF(flags::kFlagged), kAnsweredF(flags::kAnswered);

// Another client flags the one message there is.
void FlagTheOnlyOneOnTheServer(const AccountConfig&, OtherClient& other) {
  other.Store("INBOX", OnlyUID(other), {kFlaggedF}, {});
}

// The letters of `n` messages that all have `letters`.
std::function<std::multiset<std::string>(const AccountConfig&, OtherClient&)> All(
    int n, std::string letters) {
  return [=](const AccountConfig&, OtherClient&) {
    std::multiset<std::string> want;
    for (int i = 0; i < n; ++i) want.insert(letters);
    return want;
  };
}

void ThreeLocalFiles(const AccountConfig& a, OtherClient&) {
  for (int i = 1; i <= 3; ++i) {
    WriteFile(a.localPath + "/INBOX/new/1700000000." + std::to_string(i) + ".host", Msg(i));
  }
}

// The first half of a message being written.
std::string HalfWritten() { return "Subject: growing\r\n\r\nfirst half\r\n"; }

// A file written straight into new: its first part is uploaded as soon as
// the file appears, the rest follows, and once the file has been left alone
// (read by the user meanwhile) its server copy is replaced.
void FileWrittenInPlace(const AccountConfig& a, OtherClient& o) {
  const std::string path = a.localPath + "/INBOX/new/1700000000.grow";
  WriteFile(path, Msg(1));
  ASSERT_TRUE(Eventually([&] { return o.Messages("INBOX").size() == 1; }));
  std::ofstream(path, std::ios::app | std::ios::binary) << "written later\r\n";
  std::this_thread::sleep_for(3s);
  fs::rename(path, a.localPath + "/INBOX/cur/1700000000.grow:2,S");
}

// A file written straight into new, whose first part is uploaded; the rest
// follows, the file is left alone, and another client flags the server's
// copy of the part before the daemon looks at the file again: the flag is
// carried to the file before that copy is replaced.
void FileWrittenInPlaceFlaggedOnTheServer(const AccountConfig& a, OtherClient& o) {
  const std::string path = a.localPath + "/INBOX/new/1700000000.grow";
  WriteFile(path, Msg(1));
  ASSERT_TRUE(Eventually([&] { return o.Messages("INBOX").size() == 1; }));
  std::ofstream(path, std::ios::app | std::ios::binary) << "written later\r\n";
  fs::last_write_time(path, fs::file_time_type::clock::now() - 3s);
  o.Store("INBOX", OnlyUID(o), {kFlaggedF}, {});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CrashPointTest,
    ::testing::Values(
        // Downloads of three messages, ended at the second, before and after
        // its file is linked; after it, the user reads every file there is
        // and another client flags the last message.
        CrashCase{"download-noted@2", nullptr, ThreeOnTheServer, All(3, "")},
        CrashCase{"download-linked@2", nullptr, ThreeOnTheServer,
                  [](const AccountConfig& a, OtherClient& o) {
                    const std::map<UID, std::string> local = LocalFlags(a.localPath, "INBOX");
                    for (const std::string& name : LocalFiles(a.localPath, "INBOX")) {
                      SetLetters(a, name, "S");
                    }
                    const UID last = o.Messages("INBOX").rbegin()->first;
                    o.Store("INBOX", last, {kFlaggedF}, {});
                    std::multiset<std::string> want;
                    for (const auto& [uid, m] : o.Messages("INBOX")) {
                      want.insert(std::string(uid == last ? "F" : "") +
                                  (local.contains(uid) ? "S" : ""));
                    }
                    return want;
                  }},
        // Uploads of three local files, ended at the second, before and after
        // its APPEND; after it, the user flags every file.
        CrashCase{"upload-noted@2", nullptr, ThreeLocalFiles, All(3, "")},
        // The server's copy of a file written to after its upload, ended
        // between deleting it and removing its row.
        CrashCase{"check-copy-deleted", nullptr, FileWrittenInPlace, All(1, "S")},
        // As that file's copy is replaced, ended between carrying another
        // client's flag to the file and deleting the copy; the user reads it
        // meanwhile. The restart carries nothing twice and keeps both.
        CrashCase{"copy-flags-carried", nullptr, FileWrittenInPlaceFlaggedOnTheServer,
                  [](const AccountConfig& a, OtherClient& o) {
                    SetLetters(a, OnlyFile(a), "FS");
                    return All(1, "FS")(a, o);
                  }},
        // As that file's copy is replaced, ended between marking it \Deleted
        // and expunging it: the restart expunges it, and the whole file goes
        // up with the other client's flag alone, never with that mark.
        CrashCase{"copy-marked-deleted", nullptr, FileWrittenInPlaceFlaggedOnTheServer,
                  All(1, "F")},
        CrashCase{"upload-appended@2", nullptr, ThreeLocalFiles,
                  [](const AccountConfig& a, OtherClient& o) {
                    for (const std::string& name : LocalFiles(a.localPath, "INBOX")) {
                      SetLetters(a, name, "F");
                    }
                    return All(3, "F")(a, o);
                  }},
        // A file written in place rather than through tmp, read while half
        // written: its APPEND lands, and the process ends before it checks
        // the file. Completed before the restart, the file is uploaded
        // whole, and the half on the server goes.
        CrashCase{"upload-appended", nullptr,
                  [](const AccountConfig& a, OtherClient&) {
                    WriteFile(a.localPath + "/INBOX/new/1700000000.grow", HalfWritten());
                  },
                  [](const AccountConfig& a, OtherClient& o) {
                    WriteFile(a.localPath + "/INBOX/new/1700000000.grow",
                              HalfWritten() + "second half\r\n");
                    return All(1, "")(a, o);
                  }},
        // A local flag change (the user answers) sent to the server, ended
        // before and after its STORE; after it, another client sets a
        // keyword, or takes the flag back on the server: a change the server
        // does not show is made again, since nothing tells it from one never
        // made.
        CrashCase{"remote-flags-noted", OneSeenOnTheServer, AnswerTheOnlyFile, All(1, "RS")},
        CrashCase{"remote-flags-noted", OneSeenOnTheServer, AnswerTheOnlyFile,
                  [](const AccountConfig& a, OtherClient& o) {
                    o.Store("INBOX", OnlyUID(o), {"$Forwarded"}, {});
                    return All(1, "RS")(a, o);
                  }},
        CrashCase{"remote-flags-stored", OneSeenOnTheServer, AnswerTheOnlyFile,
                  [](const AccountConfig& a, OtherClient& o) {
                    o.Store("INBOX", OnlyUID(o), {}, {kAnsweredF});
                    return All(1, "RS")(a, o);
                  }},
        // A server flag change (another client flags it) brought to the file,
        // ended before and after its rename; after it, a mail reader moves
        // the file from new to cur or its mode changes, or the user takes the
        // flag back locally: a file that shows none of the rename gets it
        // again.
        CrashCase{"local-flags-noted", OneSeenOnTheServer, FlagTheOnlyOneOnTheServer, All(1, "FS")},
        CrashCase{"local-flags-noted", OneUnseenOnTheServer, FlagTheOnlyOneOnTheServer,
                  [](const AccountConfig& a, OtherClient& o) {
                    const std::string dir = a.localPath + "/INBOX/";
                    const std::string name = OnlyFile(a);
                    fs::rename(
                        dir + "new/" + name,
                        dir + "cur/" + name + (name.find(":2,") == std::string::npos ? ":2," : ""));
                    return All(1, "F")(a, o);
                  }},
        CrashCase{"local-flags-noted", OneSeenOnTheServer, FlagTheOnlyOneOnTheServer,
                  [](const AccountConfig& a, OtherClient& o) {
                    fs::permissions(a.localPath + "/INBOX/cur/" + OnlyFile(a),
                                    fs::perms::owner_read | fs::perms::owner_write);
                    return All(1, "FS")(a, o);
                  }},
        CrashCase{"local-flags-renamed", OneSeenOnTheServer, FlagTheOnlyOneOnTheServer,
                  [](const AccountConfig& a, OtherClient& o) {
                    SetLetters(a, OnlyFile(a), "S");
                    return All(1, "FS")(a, o);
                  }},
        // Another client (a phone) answers a message not read yet, and the
        // user reads it before the restart: a file that shows only part of
        // the rename's change was not renamed, and nothing is taken back.
        CrashCase{"local-flags-noted", OneUnseenOnTheServer,
                  [](const AccountConfig&, OtherClient& o) {
                    o.Store("INBOX", OnlyUID(o), {kAnsweredF, kSeenF}, {});
                  },
                  [](const AccountConfig& a, OtherClient& o) {
                    SetLetters(a, OnlyFile(a), "S");
                    return All(1, "RS")(a, o);
                  }},
        // The same two, where the user changes another flag in between: the
        // change noted and not made is still made, and the user's kept.
        CrashCase{"local-flags-noted", OneSeenOnTheServer, FlagTheOnlyOneOnTheServer,
                  [](const AccountConfig& a, OtherClient& o) {
                    SetLetters(a, OnlyFile(a), "RS");
                    return All(1, "FRS")(a, o);
                  }},
        CrashCase{"remote-flags-noted", ThreeOnTheServer,
                  [](const AccountConfig& a, OtherClient&) {
                    SetLetters(a, LocalFiles(a.localPath, "INBOX").at(0), "S");
                  },
                  [](const AccountConfig&, OtherClient& o) {
                    for (const auto& [uid, m] : o.Messages("INBOX")) {
                      o.Store("INBOX", uid, {kFlaggedF}, {});
                    }
                    return std::multiset<std::string>{"F", "F", "FS"};
                  }}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
      std::string name;
      for (char ch : std::string(info.param.step)) {
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      }
      return name + std::to_string(info.index);
    });

// An account reached through `proxy`, with an empty INBOX folder: the
// listener's connection and one worker's.
AccountConfig BehindProxy(DaemonSetup& setup, const Proxy& proxy) {
  AccountConfig a = setup.NewAccount("acct");
  a.server = proxy.Address();
  a.maxConnections = 2;
  setup.Write({a});
  fs::create_directories(a.localPath + "/INBOX/cur");
  fs::create_directories(a.localPath + "/INBOX/new");
  return a;
}

// The reply to the additions of a flag change lost with the connection, so
// that its removals were never sent: at the next run what the server shows
// of the change counts as stored, and the rest is sent again.
TEST(CrashTest, FlagChangeCutBetweenItsAdditionsAndRemovals) {
  Proxy proxy(Dovecot::Shared().PlainPort());
  DaemonSetup setup;
  const AccountConfig a = BehindProxy(setup, proxy);
  OtherClient other(a.user);
  other.Append("INBOX", Msg(1), {kFlaggedF, kSeenF});
  RunUntilInAgreement(setup, a, other);

  VellmoorProcess daemon(setup);
  auto repo = setup.Repository(a);
  ASSERT_TRUE(daemon.WaitUntil([&] {
    return daemon.Count("Sync completed") >= 2 &&
           daemon.Count("Processing task") == daemon.Count("Sync completed");
  })) << daemon.Output();
  proxy.SetRule({.trigger = "+FLAGS (\\Answered)", .action = Proxy::kCutReply, .times = 1});
  SetLetters(a, OnlyFile(a), "RS");  // answered, and no longer flagged
  ::testing::AssertionResult agreed = ::testing::AssertionFailure();
  ASSERT_TRUE(daemon.WaitUntil([&] {
    if (proxy.Broken() != 1 || daemon.Count("Connection established") < 2) return false;
    agreed = ::vellmoor::testing::CheckRoundTrip(other.client(), a.localPath, "INBOX", *repo);
    return static_cast<bool>(agreed) && ServerLetters(other) == std::multiset<std::string>{"RS"};
  })) << agreed.message()
      << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_EQ(ServerLetters(other), std::multiset<std::string>{"RS"});
  EXPECT_EQ(LocalLetters(a), std::multiset<std::string>{"RS"});
}

// The reply to an APPEND lost with its connection (as a network that drops
// does): the message is on the server, the worker reconnects and runs its
// task again, and finds the message instead of appending it once more; also
// when the mailbox received a hundred other messages between the phase's
// SELECT and the APPEND (mail arriving while a large upload is sent), which
// are downloaded as they are.
TEST(CrashTest, AppendWhoseReplyIsLostIsNotAppendedAgain) {
  for (const int arriving : {0, 100}) {
    SCOPED_TRACE(arriving);
    Proxy proxy(Dovecot::Shared().PlainPort());
    DaemonSetup setup;
    const AccountConfig a = BehindProxy(setup, proxy);
    proxy.SetRule(
        {.trigger = "Body of message 2", .action = Proxy::kCutReply, .times = 1, .onTrigger = [&] {
           if (arriving > 0) OtherClient(a.user).AppendMany("INBOX", 1000, arriving);
         }});
    WriteFile(a.localPath + "/INBOX/new/1700000000.2.host", Msg(2));
    OtherClient other(a.user);

    VellmoorProcess daemon(setup);
    auto repo = setup.Repository(a);
    ASSERT_TRUE(daemon.WaitUntil([&] {
      return proxy.Broken() == 1 && daemon.Count("Connection established") >= 2 &&
             other.Messages("INBOX").size() == static_cast<std::size_t>(arriving) + 1 &&
             static_cast<bool>(
                 ::vellmoor::testing::CheckRoundTrip(other.client(), a.localPath, "INBOX", *repo));
    })) << daemon.Output();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
    EXPECT_EQ(other.Messages("INBOX").size(), static_cast<std::size_t>(arriving) + 1);
    std::size_t files = 0;
    EXPECT_EQ(LocalSubjects(a.localPath + "/INBOX", &files).size(),
              static_cast<std::size_t>(arriving) + 1);
    EXPECT_EQ(files, static_cast<std::size_t>(arriving) + 1);
    EXPECT_EQ(daemon.Count("Recorded uploaded message found on the server"), 1) << daemon.Output();
  }
}

}  // namespace
}  // namespace vellmoor::daemon::testing
