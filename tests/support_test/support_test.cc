// Tests of the shared fixtures: the private Dovecot and the scripted IMAP peer.
// No IMAP client exists at this level, so the tests speak raw IMAP lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/dovecot.h"
#include "tests/support/fake_imap.h"
#include "tests/support/process.h"

extern char** environ;

namespace vellmoor::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw IMAP connection, plain or TLS, with blocking reads bounded by 10 s.
class RawImap {
 public:
  explicit RawImap(std::uint16_t port) : fd_(Connect(port)) {}
  ~RawImap() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawImap(const RawImap&) = delete;
  RawImap& operator=(const RawImap&) = delete;

  bool ok() const { return fd_ >= 0; }

  // A TLS handshake for `host` with the trust set up in `ctx`; "" on success,
  // else OpenSSL's reason.
  std::string StartTls(SSL_CTX* ctx, const char* host) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, host);
    SSL_set1_host(ssl_, host);
    if (SSL_connect(ssl_) == 1) return "";
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = "handshake failed";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return buf;
  }

  void Write(const std::string& data) {
    if (ssl_) {
      SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    } else {
      ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
  }

  // One line without its CRLF; "" when the connection ended or timed out.
  std::string ReadLine() {
    std::string line;
    char c;
    for (;;) {
      int n = ssl_ ? SSL_read(ssl_, &c, 1) : static_cast<int>(::recv(fd_, &c, 1, 0));
      if (n != 1) return "";
      if (c == '\n') break;
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // Sends "<tag> <command>" and returns every line up to and including the
  // tagged reply (which is last).
  std::vector<std::string> Command(const std::string& tag, const std::string& command) {
    Write(tag + " " + command + "\r\n");
    std::vector<std::string> lines;
    for (;;) {
      std::string line = ReadLine();
      if (line.empty()) return lines;
      lines.push_back(line);
      if (line.rfind(tag + " ", 0) == 0) return lines;
    }
  }

  // The tagged reply of Command(); "" when none came.
  std::string Reply(const std::string& tag, const std::string& command) {
    std::vector<std::string> lines = Command(tag, command);
    return lines.empty() ? "" : lines.back();
  }

  std::string Login(const std::string& user) {
    return Reply("l", "LOGIN " + user + " " + Dovecot::Password());
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

TEST(DovecotTest, PlainLoginOffersTheCapabilitiesTheDaemonNeeds) {
  auto& dovecot = Dovecot::Shared();
  EXPECT_EQ(dovecot.PlainAddress(), "127.0.0.1:" + std::to_string(dovecot.PlainPort()));
  EXPECT_EQ(dovecot.TlsAddress(), "localhost:" + std::to_string(dovecot.TlsPort()));

  RawImap imap(dovecot.PlainPort());
  ASSERT_TRUE(imap.ok());
  EXPECT_THAT(imap.ReadLine(), StartsWith("* OK"));
  std::string user = dovecot.NewUser();
  EXPECT_THAT(imap.Login(user), StartsWith("l OK"));

  std::vector<std::string> lines = imap.Command("b", "CAPABILITY");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], StartsWith("b OK"));
  for (const char* cap : {" IMAP4rev1", " UIDPLUS", " NOTIFY", " CONDSTORE", " QRESYNC",
                          " LIST-STATUS", " LITERAL+"}) {
    EXPECT_THAT(lines[0] + " ", HasSubstr(std::string(cap) + " ")) << cap;
  }
  // A fresh user has an INBOX and nothing else.
  EXPECT_THAT(imap.Command("c", "LIST \"\" \"*\""),
              ::testing::ElementsAre(HasSubstr("\"/\" INBOX"), StartsWith("c OK")));
}

TEST(DovecotTest, WrongPasswordIsRefused) {
  auto& dovecot = Dovecot::Shared();
  RawImap imap(dovecot.PlainPort());
  ASSERT_TRUE(imap.ok());
  imap.ReadLine();
  EXPECT_THAT(imap.Reply("a", "LOGIN " + dovecot.NewUser() + " wrong"), StartsWith("a NO"));
  EXPECT_THAT(imap.Reply("b", "LOGIN nosuchuser " + Dovecot::Password()), StartsWith("b NO"));
}

class DovecotTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  void TearDown() override { SSL_CTX_free(ctx_); }
  SSL_CTX* ctx_ = nullptr;
};

TEST_F(DovecotTlsTest, CertificateVerifiesThroughTheTrustedCA) {
  auto& dovecot = Dovecot::Shared();
  // What code under test does: the default trust store, which TrustCA()
  // points at the throw-away CA.
  dovecot.TrustCA();
  ASSERT_EQ(SSL_CTX_set_default_verify_paths(ctx_), 1);

  RawImap imap(dovecot.TlsPort());
  ASSERT_TRUE(imap.ok());
  ASSERT_EQ(imap.StartTls(ctx_, "localhost"), "");
  EXPECT_THAT(imap.ReadLine(), StartsWith("* OK"));
  EXPECT_THAT(imap.Login(dovecot.NewUser()), StartsWith("l OK"));
}

TEST_F(DovecotTlsTest, CertificateIsOnlyForLocalhost) {
  auto& dovecot = Dovecot::Shared();
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx_, dovecot.CAFile().c_str(), nullptr), 1);
  RawImap imap(dovecot.TlsPort());
  ASSERT_TRUE(imap.ok());
  EXPECT_NE(imap.StartTls(ctx_, "imap.example.org"), "");
}

TEST(DovecotTest, UsersDoNotSeeEachOthersMailboxes) {
  auto& dovecot = Dovecot::Shared();
  RawImap first(dovecot.PlainPort()), second(dovecot.PlainPort());
  ASSERT_TRUE(first.ok() && second.ok());
  first.ReadLine();
  second.ReadLine();
  ASSERT_THAT(first.Login(dovecot.NewUser()), StartsWith("l OK"));
  ASSERT_THAT(second.Login(dovecot.NewUser()), StartsWith("l OK"));

  EXPECT_THAT(first.Reply("c", "CREATE Projects/Mine"), StartsWith("c OK"));
  EXPECT_THAT(first.Command("d", "LIST \"\" \"*\""), Contains(HasSubstr("\"/\" Projects/Mine")));
  EXPECT_THAT(second.Command("d", "LIST \"\" \"*\""), Not(Contains(HasSubstr("Projects"))));
}

// A setting of one user may hold ':' (a mail location): a store whose
// indexes live in memory keeps no modification sequences, which SELECT says
// with NOMODSEQ; another user's mailbox keeps them.
TEST(DovecotTest, UserSettingsMayHoldColons) {
  auto& dovecot = Dovecot::Shared();
  RawImap memory(dovecot.PlainPort()), usual(dovecot.PlainPort());
  ASSERT_TRUE(memory.ok() && usual.ok());
  memory.ReadLine();
  usual.ReadLine();
  ASSERT_THAT(
      memory.Login(dovecot.NewUser({"mail_location=maildir:~/Maildir:LAYOUT=fs:INDEX=MEMORY"})),
      StartsWith("l OK"));
  ASSERT_THAT(usual.Login(dovecot.NewUser()), StartsWith("l OK"));
  EXPECT_THAT(memory.Command("s", "SELECT INBOX (CONDSTORE)"), Contains(HasSubstr("[NOMODSEQ]")));
  EXPECT_THAT(usual.Command("s", "SELECT INBOX (CONDSTORE)"),
              Contains(HasSubstr("[HIGHESTMODSEQ ")));
}

// Delivered messages are served as their senders wrote them, with CRLF line
// endings, and with the right sizes: the server believes the sizes that the
// files' names state.
TEST(DovecotTest, DeliveredMessagesAreServedWhole) {
  auto& dovecot = Dovecot::Shared();
  const std::string user = dovecot.NewUser();
  const std::vector<std::string> messages = {"Subject: crlf\r\n\r\nOne line.\r\n",
                                             "Subject: bare\n\nTwo\nlines.\n"};
  ASSERT_FALSE(dovecot.Deliver(user, 2, [&](int i) { return messages[i]; }));

  RawImap imap(dovecot.PlainPort());
  ASSERT_TRUE(imap.ok());
  imap.ReadLine();
  ASSERT_THAT(imap.Login(user), StartsWith("l OK"));
  EXPECT_THAT(imap.Command("s", "SELECT INBOX"), Contains(HasSubstr("* 2 EXISTS")));
  std::set<std::string> sizes;
  for (const std::string& line : imap.Command("f", "UID FETCH 1:* RFC822.SIZE")) {
    if (auto at = line.find("RFC822.SIZE "); at != std::string::npos) sizes.insert(line.substr(at));
  }
  EXPECT_THAT(sizes, ::testing::ElementsAre("RFC822.SIZE 28)", "RFC822.SIZE 30)"));
  // Line by line, the literal of the bare-LF message comes with CRLFs.
  std::vector<std::string> body = imap.Command("b", "FETCH 1:2 BODY.PEEK[TEXT]");
  EXPECT_THAT(body, Contains("Two"));
  EXPECT_THAT(body, Contains(HasSubstr("BODY[TEXT] {13}")));
  EXPECT_THAT(body.back(), StartsWith("b OK"));
}

// Users made from several threads at once are distinct and can log in at
// once: Dovecot must not serve a stale copy of its user list.
TEST(DovecotTest, NewUsersFromManyThreadsLogInAtOnce) {
  auto& dovecot = Dovecot::Shared();
  std::mutex mu;
  std::set<std::string> names;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        std::string user = dovecot.NewUser();
        RawImap imap(dovecot.PlainPort());
        imap.ReadLine();
        std::string reply = imap.Login(user);
        std::lock_guard lock(mu);
        names.insert(user);
        if (reply.rfind("l OK", 0) != 0) failures.push_back(user + ": " + reply);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(names.size(), 24u);
  EXPECT_THAT(failures, ::testing::IsEmpty());
}

// ---- What becomes of Dovecot when its test process ends -------------------------

struct Child {
  pid_t pid = 0;
  std::string base;
  pid_t master = 0;
  std::string greeting;  // read after the thread that started Dovecot ended
};

// Starts the helper program, which starts its own Dovecot and reports it.
Child StartChild(const char* mode) {
  Child child;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  const char* argv[] = {VELLMOOR_DOVECOT_CHILD, mode, nullptr};
  // The helper must clean up as usual even when this run keeps its own
  // Dovecot's directory.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("VELLMOOR_KEEP_DOVECOT=")) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  int rc =
      posix_spawn(&child.pid, argv[0], &actions, nullptr, const_cast<char**>(argv), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) child.pid = 0;
  FILE* out = ::fdopen(pipefd[0], "r");
  char line[4096];
  if (std::fgets(line, sizeof line, out)) {
    child.base = line;
    if (!child.base.empty() && child.base.back() == '\n') child.base.pop_back();
  }
  if (std::fgets(line, sizeof line, out)) child.master = static_cast<pid_t>(std::atol(line));
  if (std::fgets(line, sizeof line, out)) child.greeting = line;
  std::fclose(out);
  return child;
}

// The helper starts Dovecot from a thread that ends at once: Dovecot must
// outlive that thread, yet not the process.
TEST(DovecotLifetimeTest, StopsAndCleansUpWhenTheProcessExits) {
  Child child = StartChild("exit");
  ASSERT_GT(child.pid, 0);
  ASSERT_GT(child.master, 0) << "the helper did not report a running Dovecot";
  EXPECT_THAT(child.greeting, StartsWith("* OK"));
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(ProcessGone(child.master));
  EXPECT_FALSE(std::filesystem::exists(child.base)) << child.base;
}

TEST(DovecotLifetimeTest, DiesWithAKilledProcess) {
  Child child = StartChild("hang");
  ASSERT_GT(child.pid, 0);
  ASSERT_GT(child.master, 0) << "the helper did not report a running Dovecot";
  EXPECT_THAT(child.greeting, StartsWith("* OK"));
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  ::waitpid(child.pid, nullptr, 0);
  EXPECT_TRUE(WaitProcessGone(child.master))
      << "Dovecot " << child.master << " outlived its test process";
  std::error_code ignored;
  std::filesystem::remove_all(child.base, ignored);
}

// ---- The scripted peer ----------------------------------------------------------

TEST(FakeImapServerTest, ExchangesLinesAndLiterals) {
  FakeImapServer fake;
  EXPECT_EQ(fake.Address(), "127.0.0.1:" + std::to_string(fake.Port()));
  RawImap client(fake.Port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(fake.Accept());
  EXPECT_TRUE(fake.Connected());

  EXPECT_TRUE(fake.Send("* OK fake ready\r\n"));
  EXPECT_EQ(client.ReadLine(), "* OK fake ready");

  client.Write("a1 NOOP\r\na2 APPEND INBOX {5+}\r\nhello\r\n");
  std::string tag, line;
  ASSERT_TRUE(fake.ReadCommand(&tag, &line));
  EXPECT_EQ(tag, "a1");
  EXPECT_EQ(line, "a1 NOOP");
  ASSERT_TRUE(fake.ReadCommand(&tag));
  EXPECT_EQ(tag, "a2");
  std::string literal;
  ASSERT_TRUE(fake.ReadBytes(5, &literal));
  EXPECT_EQ(literal, "hello");
  ASSERT_TRUE(fake.ReadLine(&line));
  EXPECT_EQ(line, "");  // the end of the APPEND command after its literal

  // An unfinished line is kept until its end arrives.
  client.Write("a3 LOG");
  EXPECT_FALSE(fake.ReadLine(&line, std::chrono::milliseconds(50)));
  client.Write("OUT\n");
  ASSERT_TRUE(fake.ReadLine(&line));
  EXPECT_EQ(line, "a3 LOGOUT");
}

TEST(FakeImapServerTest, SeesTheClientCloseAndReconnect) {
  FakeImapServer fake;
  {
    RawImap client(fake.Port());
    ASSERT_TRUE(fake.Accept());
    client.Write("z LOGOUT\r\n");
  }
  // The last command before the close is still readable, then the end.
  std::string line;
  ASSERT_TRUE(fake.ReadLine(&line));
  EXPECT_EQ(line, "z LOGOUT");
  EXPECT_TRUE(fake.WaitForClose());
  EXPECT_FALSE(fake.Connected());
  EXPECT_FALSE(fake.Send("* BYE\r\n"));
  EXPECT_FALSE(fake.ReadLine(&line, std::chrono::milliseconds(10)));

  RawImap again(fake.Port());
  ASSERT_TRUE(fake.Accept());
  again.Write("x NOOP\r\n");
  EXPECT_FALSE(fake.WaitForClose(std::chrono::milliseconds(10)));  // data, not an end
  ASSERT_TRUE(fake.ReadLine(&line));
  EXPECT_EQ(line, "x NOOP");
}

TEST(FakeImapServerTest, ServerSideCloseReachesTheClient) {
  FakeImapServer fake;
  RawImap client(fake.Port());
  ASSERT_TRUE(fake.Accept());
  EXPECT_FALSE(fake.Accept(std::chrono::milliseconds(10)));  // nobody else connects
  RawImap second(fake.Port());
  ASSERT_TRUE(fake.Accept());
  fake.Send("* BYE going away\r\n");
  fake.CloseConnection();
  EXPECT_EQ(second.ReadLine(), "* BYE going away");
  EXPECT_EQ(second.ReadLine(), "");  // end of the connection
}

}  // namespace
}  // namespace vellmoor::testing
