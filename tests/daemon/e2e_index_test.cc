// The index mode followed by the daemon, through the executable: what -i
// records keeps the daemon from copying anything a second time.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/daemon/e2e.h"
#include "tests/support/roundtrip.h"

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs IMAP commands the client layer does not offer, as `user`, each after
// the previous one's tagged reply.
void Raw(const std::string& user, const std::vector<std::string>& commands) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(Dovecot::Shared().PlainPort());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string buffer;
  auto until = [&](const std::string& prefix) {
    while (true) {
      std::size_t start = 0;
      for (std::size_t nl; (nl = buffer.find("\r\n", start)) != std::string::npos; start = nl + 2) {
        if (buffer.compare(start, prefix.size(), prefix) == 0) {
          std::string line = buffer.substr(start, nl - start);
          buffer.erase(0, nl + 2);
          return line;
        }
      }
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::string("(connection ended)");
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  };
  until("* OK");
  std::vector<std::string> all = {"LOGIN " + user + " " + Dovecot::Password()};
  all.insert(all.end(), commands.begin(), commands.end());
  all.push_back("LOGOUT");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string tag = "r" + std::to_string(i);
    const std::string line = tag + " " + all[i] + "\r\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_THAT(until(tag + " "), ::testing::StartsWith(tag + " OK")) << all[i];
  }
  ::close(fd);
}

TEST(IndexThenDaemonTest, ARecreatedServerMailboxIsRemappedAndCopiesNothingTwice) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  OtherClient other(a.user);
  other.Create("Work");
  for (int i = 0; i < 6; ++i)
    other.Append("Work", Msg(i), i % 2 ? flags::FlagList{"\\Seen"} : flags::FlagList{});
  setup.Write({a});
  {
    VellmoorProcess first(setup);
    ASSERT_TRUE(first.WaitUntil([&] {
      return LocalFiles(a.localPath, "Work").size() == 6 && first.Count("Sync completed") >= 4;
    })) << first.Output();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0);
  }
  // The server's mailbox comes back from elsewhere, in another order, one
  // message missing, one new.
  Raw(a.user, {"DELETE Work", "CREATE Work"});
  for (int i : {5, 3, 1, 0, 2, 9})
    other.Append("Work", Msg(i), i % 2 ? flags::FlagList{"\\Seen"} : flags::FlagList{});
  {
    VellmoorProcess index(setup, {"-i"});
    ASSERT_EQ(index.Wait(), 0) << index.Output();
    EXPECT_EQ(index.Count("INF UIDs remapped mailbox=Work remapped=5 indexed=0 local_deleted=0 "
                          "rows_dropped=0 unmatched_local=1 unmatched_remote=1"),
              1)
        << index.Output();
  }
  VellmoorProcess second(setup);
  ASSERT_TRUE(second.WaitUntil([&] { return second.Count("Sync completed") >= 4; }))
      << second.Output();
  std::this_thread::sleep_for(2s);
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(), 0);
  // Message 4, gone from the server, goes back from its kept local copy;
  // message 9 comes down; the five others stay where they are.
  EXPECT_EQ(second.Count("mailbox=Work downloaded=1 uploaded=0"), 1) << second.Output();
  EXPECT_EQ(second.Count("mailbox=Work downloaded=0 uploaded=1"), 1) << second.Output();
  EXPECT_EQ(other.Messages("Work").size(), 7u);
  EXPECT_EQ(LocalFiles(a.localPath, "Work").size(), 7u);
}

TEST(IndexThenDaemonTest, ALostDatabaseIndexedAgainCopiesNothingTwice) {
  DaemonSetup setup;
  AccountConfig a = setup.NewAccount("acct");
  OtherClient other(a.user);
  other.Create("Work");
  other.AppendMany("INBOX", 0, 20);
  other.AppendMany("Work", 100, 5);
  other.Append("INBOX", Msg(50), {"\\Seen", "\\Flagged"});
  setup.Write({a});
  {
    VellmoorProcess first(setup);
    ASSERT_TRUE(first.WaitUntil([&] {
      return LocalFiles(a.localPath, "INBOX").size() == 21 &&
             LocalFiles(a.localPath, "Work").size() == 5 && first.Count("Sync completed") >= 4;
    })) << first.Output();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0);
  }
  // The database is lost.
  for (const auto& e : fs::directory_iterator(setup.stateDir() + "/vellmoor")) {
    fs::remove(e.path());
  }
  {
    VellmoorProcess index(setup, {"-i"});
    ASSERT_EQ(index.Wait(), 0) << index.Output();
    EXPECT_EQ(index.Count("INF Account indexed account=acct identical=26 mismatched=0 missing=0"),
              1)
        << index.Output();
  }
  VellmoorProcess second(setup);
  ASSERT_TRUE(second.WaitUntil([&] { return second.Count("Sync completed") >= 4; }))
      << second.Output();
  std::this_thread::sleep_for(2s);
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(), 0);
  EXPECT_EQ(other.Messages("INBOX").size(), 21u);
  EXPECT_EQ(other.Messages("Work").size(), 5u);
  EXPECT_EQ(LocalFiles(a.localPath, "INBOX").size(), 21u);
  EXPECT_EQ(LocalFiles(a.localPath, "Work").size(), 5u);
  EXPECT_EQ(second.Count("uploading"), 0) << second.Output();
}

}  // namespace
}  // namespace vellmoor::daemon::testing
