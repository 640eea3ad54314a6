// SIGKILL in the middle of a large first synchronisation, then a new start:
// both sides end in agreement and no message is lost.
//
// A message stored in the Maildir whose status row was not yet written when
// the process died has no row afterwards, so the next start both downloads it
// again (the server's UID has no row) and uploads the stored file (a file
// without a row): one duplicate on each side per such message. At most the
// downloads in flight can be caught that way: 16 network operations at once
// per synchronisation, and one synchronisation of the mailbox at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/daemon/e2e.h"
#include "tests/support/roundtrip.h"

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kMessages = 2000;
// The single-message operations in flight per synchronisation.
constexpr int kMaxInFlight = 16;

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

// After the restart: every message on both sides, duplicated at most once
// per operation in flight at the kill, and the three sides in agreement.
void ExpectEveryMessageOnceOrTwice(const DaemonSetup& setup, const AccountConfig& a,
                                   OtherClient& other, const char* what, std::size_t atKill,
                                   int leftInTmp) {
  const std::map<UID, imap::Message> server = other.Messages("INBOX");
  const int duplicates = static_cast<int>(server.size()) - kMessages;
  std::printf("messages %s before the kill: %zu, left in tmp: %d, duplicates: %d\n", what, atKill,
              leftInTmp, duplicates);
  ::testing::Test::RecordProperty("duplicates", duplicates);
  EXPECT_GE(duplicates, 0);
  EXPECT_LE(duplicates, kMaxInFlight);

  std::size_t files = 0;
  const std::set<int> subjects = LocalSubjects(a.localPath + "/INBOX", &files);
  EXPECT_EQ(files, server.size());
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kMessages));  // every message, once or twice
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
  // What a killed process left half-written in tmp is never read; a mail
  // reader's clean-up removes it in time.
  const int leftInTmp = CleanTmp(a.localPath, "INBOX");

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

  ExpectEveryMessageOnceOrTwice(setup, a, other, "stored", atKill, leftInTmp);
}

// The other direction: a message appended to the server whose status row was
// not yet written has no row afterwards, so the next start downloads it (its
// UID has no row) and uploads the file again (it has no row): again one
// duplicate on each side per upload in flight at the kill.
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
  const int leftInTmp = CleanTmp(a.localPath, "INBOX");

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

  ExpectEveryMessageOnceOrTwice(setup, a, other, "appended", atKill, leftInTmp);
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
             LocalFiles(a.localPath, "Third").size() == 2 && first.Count("Sync completed") >= 3;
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
  EXPECT_TRUE(second.WaitUntil(
      [&] {
        return other.Messages("INBOX").size() == 1 && other.Messages("Other").size() == 1 &&
               other.Messages("Third").size() == 1;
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

}  // namespace
}  // namespace vellmoor::daemon::testing
