/*
 * Tests how a username's domain is extracted, how one SRV record is chosen from a resolver's
 * answer, and how lookups fail. The choice is tested through Fixed, a resolver that returns a
 * canned answer and records each name asked for. DnsServerTest starts dnsmasq once for the suite
 * on a free loopback port and resolves real SRV queries through SystemResolver. Its tests share
 * that server through the static port_ and pid_. The last test checks that cancelling the scope
 * ends a pending query and that an ended scope sends none.
 */
#include "src/discovery/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vellmoor::discovery {
namespace {

// Surrounding whitespace, including the Unicode em space, is trimmed from the domain, while inner
// spaces stay. Exactly one '@' is required, and an empty or blank domain is its own failure.
TEST(ExtractDomainTest, Cases) {
  struct Case {
    const char* username;
    const char* want;  // the domain, or the failure's text
  };
  for (const Case& c : {
           Case{"jane@example.com", "example.com"},
           Case{"@example.com", "example.com"},
           Case{"jane@ \texample.com\u2003", "example.com"},
           Case{"jane@exa mple", "exa mple"},
           Case{"jane", "username must be an email address (got: jane)"},
           Case{"a@b@c", "username must be an email address (got: a@b@c)"},
           Case{"", "username must be an email address (got: )"},
           Case{"jane@ \t", "domain cannot be empty in username: jane@ \t"},
           Case{"jane@", "domain cannot be empty in username: jane@"},
       }) {
    Result<std::string> got = extractDomain(c.username);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.username;
  }
}

// Answers from a fixed list, recording the names asked for.
Resolver Fixed(Result<std::vector<SrvRecord>> answer, std::vector<std::string>* asked) {
  return [answer, asked](const conc::Scope&, const std::string& name) {
    asked->push_back(name);
    return answer;
  };
}

TEST(DiscoverServerTest, PicksLowestPriorityThenHighestWeight) {
  std::vector<std::string> asked;
  const std::vector<SrvRecord> records = {
      {"B.", 1, 10, 5}, {"C.", 2, 0, 1}, {"A.", 993, 0, 9}, {"D.", 3, 1, 100}};
  Result<std::string> got =
      DiscoverServer(conc::Scope::Background(), "me@example.com", Fixed(records, &asked));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "A:993");
  EXPECT_EQ(asked, std::vector<std::string>{"_imaps._tcp.example.com"});
}

TEST(DiscoverServerTest, Targets) {
  struct Case {
    const char* target;
    const char* want;
  };
  // Only one trailing dot is stripped: "mail.." keeps "mail.", and "." leaves an empty host before
  // the port.
  for (const Case& c : {Case{"mail.example.com.", "mail.example.com:143"},
                        Case{"mail.example.com", "mail.example.com:143"},
                        Case{"mail..", "mail.:143"}, Case{".", ":143"}}) {
    std::vector<std::string> asked;
    Result<std::string> got =
        DiscoverServer(conc::Scope::Background(), "me@x",
                       Fixed(std::vector<SrvRecord>{{c.target, 143, 0, 0}}, &asked));
    EXPECT_EQ(got.value_or("failed"), c.want) << c.target;
  }
}

TEST(DiscoverServerTest, Failures) {
  // A username without a domain fails before any query, so `asked` stays empty. An empty answer
  // and a resolver error are reported separately, and the errno survives the wrapping.
  std::vector<std::string> asked;
  EXPECT_EQ(DiscoverServer(conc::Scope::Background(), "me", Fixed({}, &asked)).error().Message(),
            "username must be an email address (got: me)");
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(
      DiscoverServer(conc::Scope::Background(), "me@x.org", Fixed(std::vector<SrvRecord>{}, &asked))
          .error()
          .Message(),
      "no SRV records found for _imaps._tcp.x.org");
  Error err =
      DiscoverServer(conc::Scope::Background(), "me@x.org", Fixed(Fail(Errno(ETIMEDOUT)), &asked))
          .error();
  EXPECT_EQ(err.Message(), "SRV lookup failed for _imaps._tcp.x.org: operation timed out");
  EXPECT_TRUE(IsErrno(err, ETIMEDOUT));
}

// A free UDP and TCP port on 127.0.0.1 at the time of asking.
std::uint16_t FreePort() {
  // Binding to port 0 lets the kernel pick the port. The socket is closed before returning, so
  // another process may take the port; SetUpTestSuite retries for that.
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// A private DNS server on 127.0.0.1 serving a few SRV records under "test".
class DnsServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The port was free when asked for; another process may take it before
    // dnsmasq binds it, which dnsmasq reports by ending at once: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Up to five ports are tried before the whole suite fails.
      if (Start()) return;
    }
    FAIL() << "dnsmasq did not answer on port " << port_;
  }

  // Starts dnsmasq on a free port; true once it answers.
  static bool Start() {
    port_ = FreePort();
    // For example.test the priorities are 10, 0, 0, so mail (weight 5) beats low (weight 1). In
    // big.test only host 10 has priority 1, so the right answer requires receiving every record.
    // nodata.test has an address record but no SRV record.
    const std::vector<std::string> args = {
        "dnsmasq", "--keep-in-foreground", "--port=" + std::to_string(port_),
        "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
        "--conf-file=/dev/null", "--pid-file=", "--local=/test/",
        "--srv-host=_imaps._tcp.example.test,backup.example.test,994,10,50",
        "--srv-host=_imaps._tcp.example.test,low.example.test,995,0,1",
        "--srv-host=_imaps._tcp.example.test,mail.example.test,993,0,5",
        "--srv-host=_imaps._tcp.closed.test,.,7",
        // More than a datagram holds without EDNS: the answer comes over TCP.
        "--srv-host=_imaps._tcp.big.test,a-rather-long-host-name-00.big.test,900,5,1",
        "--srv-host=_imaps._tcp.big.test,a-rather-long-host-name-01.big.test,901,5,1",
        "--srv-host=_imaps._tcp.big.test,a-rather-long-host-name-02.big.test,902,5,1",
        "--srv-host=_imaps._tcp.big.test,a-rather-long-host-name-03.big.test,903,5,1",
        "--srv-host=_imaps._tcp.big.test,a-rather-long-host-name-04.big.test,904,5,1",
        "--srv-host=_imaps._tcp.big.test,a-rather-long-host-name-05.big.test,905,5,1",
        "--srv-host=_imaps._tcp.big.test,a-rather-long-host-name-06.big.test,906,5,1",
        "--srv-host=_imaps._tcp.big.test,a-rather-long-host-name-07.big.test,907,5,1",
        "--srv-host=_imaps._tcp.big.test,a-rather-long-host-name-08.big.test,908,5,1",
        "--srv-host=_imaps._tcp.big.test,a-rather-long-host-name-09.big.test,909,5,1",
        "--srv-host=_imaps._tcp.big.test,a-rather-long-host-name-10.big.test,910,1,1",
        "--srv-host=_imaps._tcp.big.test,a-rather-long-host-name-11.big.test,911,5,1",
        "--host-record=_imaps._tcp.nodata.test,127.0.0.3"};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp searches PATH, and rc is an error number, not -1.
    const int rc = ::posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start dnsmasq (package dnsmasq-base): " << std::strerror(rc);
      pid_ = -1;
      return false;
    }
    // Wait until it answers, or has ended.
    for (int i = 0; i < 400; ++i) {
      if (Lookup(conc::Scope::Background(), "me@example.test")) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }

  static void TearDownTestSuite() {
    // pid_ is -1 whenever no server is running, so only a started one is signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // One attempt with a 1 s timeout keeps each failed probe in the startup loop short.
  static Result<std::string> Lookup(const conc::Scope& scope, const std::string& username) {
    ResolverOptions options;
    options.server_address = "127.0.0.1";
    options.server_port = port_;
    options.timeout_seconds = 1;
    options.attempts = 1;
    return DiscoverServer(scope, username, SystemResolver(options));
  }

  static inline std::uint16_t port_ = 0;
  static inline pid_t pid_ = -1;
};

TEST_F(DnsServerTest, RealLookups) {
  struct Case {
    const char* username;
    const char* want;
  };
  // An upper-case domain with a trailing space reaches the same record as its plain form. The root
  // target "." yields an empty host, as in the Targets test.
  for (const Case& c : {
           Case{"me@example.test", "mail.example.test:993"},
           Case{"me@EXAMPLE.test ", "mail.example.test:993"},
           // A record with the root as target: the service is not offered.
           Case{"me@closed.test", ":7"},
           Case{"me@nodata.test", "no SRV records found for _imaps._tcp.nodata.test"},
           Case{"me@missing.test", "SRV lookup failed for _imaps._tcp.missing.test: no such host"},
           Case{"me@big.test", "a-rather-long-host-name-10.big.test:910"},
       }) {
    Result<std::string> got = Lookup(conc::Scope::Background(), c.username);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.username;
  }
}

// Eight threads query the same server at once. Each writes only its own slot of `got`, so the
// results need no lock.
TEST_F(DnsServerTest, ConcurrentLookups) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      got[i] = Lookup(conc::Scope::Background(), "me@example.test").value_or("failed");
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "mail.example.test:993");
}

TEST(SystemResolverTest, ScopeEndsTheWait) {
  // A name server that never answers.
  const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &len);
  ResolverOptions options;
  options.server_address = "127.0.0.1";
  options.server_port = ntohs(addr.sin_port);
  // Long enough that only the scope can end the caller's wait.
  options.timeout_seconds = 30;
  options.attempts = 1;

  const conc::Scope scope = conc::Scope::Background().Child();
  // poll returns once the query datagram reaches the sink, or after 10 s, so the cancellation
  // comes while the resolver is waiting.
  std::thread canceller([&] {
    // Cancel once the query has reached the server.
    pollfd p{sink, POLLIN, 0};
    ::poll(&p, 1, 10000);
    scope.Cancel();
  });
  Result<std::string> got = DiscoverServer(scope, "me@example.test", SystemResolver(options));
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "SRV lookup failed for _imaps._tcp.example.test: context canceled");
  // The cancellation is reported inside the lookup failure's message, and it is still recognisable
  // as conc::ErrCanceled.
  EXPECT_TRUE(Is(got.error(), conc::ErrCanceled));

  // An ended scope sends no query at all.
  char buf[512];
  // Drains the queries already received, so the poll below sees only a datagram sent after this
  // point.
  while (::recv(sink, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  EXPECT_TRUE(Is(DiscoverServer(scope, "me@example.test", SystemResolver(options)).error(),
                 conc::ErrCanceled));
  pollfd p{sink, POLLIN, 0};
  // No datagram within 200 ms shows that the already-cancelled scope sent no query.
  EXPECT_EQ(::poll(&p, 1, 200), 0);
  ::close(sink);
}

}  // namespace
}  // namespace vellmoor::discovery
