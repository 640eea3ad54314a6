// The listener against a scripted server, for what a real one will not do on
// demand: overflows, refusals, silence, dropped connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/notify/fixture.h"
#include "tests/support/fake_imap.h"

namespace vellmoor::notify::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vellmoor::testing::FakeImapServer;
using vellmoor::testing::HasMessage;

constexpr char kCapabilities[] = "IMAP4rev1 UIDPLUS NOTIFY QRESYNC LIST-STATUS";
constexpr char kNotify[] =
    "NOTIFY SET (PERSONAL (MessageNew MessageExpunge FlagChange MailboxName))";
constexpr char kListWithStatus[] = R"(LIST "" "*" RETURN (STATUS (UIDVALIDITY HIGHESTMODSEQ)))";
constexpr char kStatusInbox[] = "STATUS INBOX (UIDVALIDITY HIGHESTMODSEQ MESSAGES UIDNEXT)";
constexpr conc::Duration kUnit = 1ms;

// Public: the tables of cases below script the server through it.
class ScriptedTest : public ::testing::Test {
 public:
  config::Account Account(std::string username = "") {
    config::Account a;
    a.Name = "test";
    a.Server = server_.Address();
    a.Username = std::move(username);
    a.Password = "pw";
    a.DisableTLS = true;
    return a;
  }

  // No keep-alive and no periodic checks unless a test asks for them; short
  // retry delays, recorded.
  Options Fast() {
    Options o;
    o.keep_alive = 1h;
    o.check_interval = 1h;
    o.listing_interval = 1h;
    o.retry_unit = kUnit;
    o.on_retry_delay = [this](conc::Duration d) {
      delays_.Send(d);
      if (on_delay_) on_delay_();
    };
    return o;
  }

  // Reads the next command, answering keep-alive NOOPs on the way when
  // `answer_noops_`, and checks its text after the tag; returns the tag.
  std::string Expect(std::string_view want) {
    while (true) {
      std::string tag, line;
      if (!server_.ReadCommand(&tag, &line, 20s)) {
        ADD_FAILURE() << "no command; waiting for " << want;
        return "";
      }
      std::string text = line.substr(std::min(line.size(), tag.size() + 1));
      if (answer_noops_ && text == "NOOP") {
        server_.Send(tag + " OK NOOP done\r\n");
        continue;
      }
      EXPECT_EQ(text, want);
      return tag;
    }
  }

  // Accepts the listener's next connection and answers up to ENABLE (no
  // LOGIN: the account has no user name).
  void Handshake(const std::string& capabilities = kCapabilities) {
    ASSERT_TRUE(server_.Accept(20s));
    server_.Send("* OK [CAPABILITY " + capabilities + "] ready\r\n");
    std::string tag = Expect("ENABLE QRESYNC");
    server_.Send("* ENABLED QRESYNC\r\n" + tag + " OK enabled\r\n");
  }

  // Answers NOTIFY, then the listing with `list_data` (untagged lines).
  void AnswerSetUp(const std::string& list_data, const std::string& list = kListWithStatus) {
    server_.Send(Expect(kNotify) + " OK NOTIFY set\r\n");
    server_.Send(list_data + Expect(list) + " OK LIST done\r\n");
  }

  // The events queued so far, without waiting.
  static std::vector<RemoteEvent> Queued(ListenerRun& run) {
    std::vector<RemoteEvent> out;
    while (auto e = run.queue.TryRecv()) out.push_back(std::move(*e));
    return out;
  }

  std::vector<conc::Duration> TakeDelays(std::size_t n) {
    std::vector<conc::Duration> out;
    while (out.size() < n) {
      std::optional<conc::Duration> d;
      conc::Select(conc::OnRecv(delays_, [&](auto v) { d = v; }),
                   conc::OnRecv(conc::After(kDeadline)));
      if (!d) break;
      out.push_back(*d);
    }
    return out;
  }

  FakeImapServer server_;
  LogCapture logs_;
  bool answer_noops_ = true;
  conc::Chan<conc::Duration> delays_{100};
  std::function<void()> on_delay_;
};

constexpr char kThreeMailboxes[] =
    "* LIST () \"/\" INBOX\r\n"
    "* STATUS INBOX (UIDVALIDITY 5 HIGHESTMODSEQ 9)\r\n"
    "* LIST (\\Noselect \\HasChildren) \"/\" Work\r\n"
    "* LIST () \"/\" Work/Projects\r\n"
    "* STATUS Work/Projects (HIGHESTMODSEQ 1 UIDVALIDITY 6)\r\n";

TEST_F(ScriptedTest, ListsEveryMailboxInServerOrderBeforeReportingReady) {
  struct Case {
    std::string capabilities, list_command;
    std::vector<RemoteEvent> want;
  };
  const Case cases[] = {
      {kCapabilities,
       kListWithStatus,
       {{"INBOX", imap::MailboxStatus{5, 9}},
        {"Work", std::nullopt, false},
        {"Work/Projects", imap::MailboxStatus{6, 1}}}},
      // Without LIST-STATUS the listing asks for no status; nothing carries one.
      {"IMAP4rev1 UIDPLUS NOTIFY QRESYNC",
       R"(LIST "" "*")",
       {{"INBOX", std::nullopt}, {"Work", std::nullopt, false}, {"Work/Projects", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capabilities);
    logs_.Clear();
    ListenerRun run(Account(), logs_.logger(), Fast());
    ASSERT_NO_FATAL_FAILURE(Handshake(c.capabilities));
    std::string list_data = kThreeMailboxes;
    if (c.list_command != kListWithStatus) {
      list_data =
          "* LIST () \"/\" INBOX\r\n* LIST (\\NONEXISTENT) \"/\" Work\r\n"
          "* LIST () \"/\" Work/Projects\r\n";
    }
    AnswerSetUp(list_data, c.list_command);

    ASSERT_TRUE(run.WaitReady());
    EXPECT_EQ(run.queue.Len(), 3u);  // every mailbox queued before ready
    EXPECT_EQ(run.Take(3), c.want);
    EXPECT_TRUE(logs_.Has("INF Queueing mailboxes for sync count=3"));
    EXPECT_TRUE(logs_.Has("INF Queued full sync with local rescan mailbox=Work hasStatus=false"));
    EXPECT_TRUE(logs_.Has("INF NOTIFY established."));

    // An ordinary shutdown: closed connection, no ERROR line.
    auto result = run.Stop();
    ASSERT_TRUE(result);
    EXPECT_THAT(*result, HasMessage("context canceled"));
    EXPECT_TRUE(logs_.Has("INF NOTIFY listener stopped"));
    EXPECT_EQ(logs_.Count("ERR "), 0);
    EXPECT_TRUE(server_.WaitForClose());
  }
}

TEST_F(ScriptedTest, OverflowSetsNotifyAgainOnTheSameConnection) {
  Options options = Fast();
  options.keep_alive = 20ms;
  ListenerRun run(Account(), logs_.logger(), options);
  ASSERT_NO_FATAL_FAILURE(Handshake());
  AnswerSetUp("* LIST () \"/\" INBOX\r\n* STATUS INBOX (UIDVALIDITY 5 HIGHESTMODSEQ 9)\r\n");
  EXPECT_EQ(run.Take(1), (std::vector<RemoteEvent>{{"INBOX", imap::MailboxStatus{5, 9}}}));

  // One overflow: NOTIFY set again and every mailbox queued again, with the
  // status of the new listing.
  server_.Send("* OK [NOTIFICATIONOVERFLOW] too many changes\r\n");
  AnswerSetUp("* LIST () \"/\" INBOX\r\n* STATUS INBOX (UIDVALIDITY 5 HIGHESTMODSEQ 12)\r\n");
  EXPECT_EQ(run.Take(1), (std::vector<RemoteEvent>{{"INBOX", imap::MailboxStatus{5, 12}}}));
  ASSERT_TRUE(Eventually([&] { return logs_.Has("INF NOTIFY re-established after overflow"); }));

  // Two overflows while the event loop waits for a keep-alive reply: the
  // second finds the first still pending and is dropped; one re-set-up.
  answer_noops_ = false;
  std::string noop = Expect("NOOP");
  server_.Send("* OK [NOTIFICATIONOVERFLOW] a\r\n* OK [NOTIFICATIONOVERFLOW] b\r\n" + noop +
               " OK NOOP done\r\n");
  answer_noops_ = true;
  AnswerSetUp("* LIST () \"/\" INBOX\r\n");
  EXPECT_EQ(run.Take(1), (std::vector<RemoteEvent>{{"INBOX", std::nullopt}}));
  EXPECT_EQ(logs_.Count("WRN Could not dispatch overflow event."), 1);
  // Later notifications still arrive, and no second re-set-up came meanwhile.
  // One whose mailbox name does not decode (it would read as INBOX) is
  // skipped with a WARN line.
  server_.Send(
      "* STATUS &AEkATgBCAE8AWA- (MESSAGES 1)\r\n* STATUS INBOX (MESSAGES 3 UIDNEXT 4)\r\n");
  EXPECT_EQ(run.Take(1), (std::vector<RemoteEvent>{{"INBOX", std::nullopt}}));
  EXPECT_TRUE(
      logs_.Contains("WRN Skipping mailbox whose name cannot be decoded mailbox=&AEkATgBCAE8AWA-"));
  // A LIST notification tells whether its mailbox can still be selected.
  server_.Send("* LIST (\\NonExistent) \"/\" Old\r\n* LIST () \"/\" New\r\n");
  EXPECT_EQ(run.Take(2),
            (std::vector<RemoteEvent>{{"Old", std::nullopt, false}, {"New", std::nullopt}}));
  answer_noops_ = false;
  for (int i = 0; i < 2; ++i) server_.Send(Expect("NOOP") + " OK NOOP done\r\n");
  EXPECT_EQ(logs_.Count("WRN NOTIFICATIONOVERFLOW received, notifications disabled by server"), 3);
  EXPECT_EQ(logs_.Count("WRN NOTIFY ended due to overflow, reconnecting"), 2);
  EXPECT_EQ(logs_.Count("INF NOTIFY re-established after overflow"), 2);
  EXPECT_TRUE(logs_.Has("DBG STATUS event mailbox=INBOX numMessages=3 uidNext=4"));
}

TEST_F(ScriptedTest, KeepAliveNoopFailureGoesOnAndItsTimeoutReconnects) {
  Options options = Fast();
  options.keep_alive = 10ms;
  options.imap.noop_timeout = 500ms;
  answer_noops_ = false;
  ListenerRun run(Account(), logs_.logger(), options);
  ASSERT_NO_FATAL_FAILURE(Handshake());
  AnswerSetUp("* LIST () \"/\" INBOX\r\n");
  ASSERT_TRUE(run.WaitReady());

  server_.Send(Expect("NOOP") + " OK done\r\n");
  server_.Send(Expect("NOOP") + " NO not now\r\n");
  Expect("NOOP");  // never answered: the listener gives up and reconnects
  ASSERT_TRUE(server_.WaitForClose());
  ASSERT_NO_FATAL_FAILURE(Handshake());
  answer_noops_ = true;
  AnswerSetUp("* LIST () \"/\" INBOX\r\n");
  EXPECT_EQ(run.Take(2).size(), 2u);

  EXPECT_TRUE(logs_.Has("DBG Keep-alive NOOP sent successfully."));
  EXPECT_TRUE(logs_.Has("WRN Keep-alive NOOP failed. error=\"NO not now\""));
  EXPECT_TRUE(logs_.Has(
      "WRN Keep-alive NOOP failed. error=\"no reply to NOOP after 500ms: operation timed out\""));
  EXPECT_TRUE(logs_.Has("WRN Connection closed"));
  EXPECT_TRUE(logs_.Has("WRN Connection lost, reconnecting error=\"connection reset by peer\""));
}

// A refusal is no connection failure: the listener stops at once, without
// retrying, without reporting ready.
TEST_F(ScriptedTest, RefusalsStopTheListenerWithoutRetry) {
  struct Case {
    std::string name, username;
    std::function<void(ScriptedTest&)> script;
    std::string error;
  };
  const Case cases[] = {
      {"login", "alice",
       [](ScriptedTest& t) {
         ASSERT_TRUE(t.server_.Accept(20s));
         t.server_.Send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
         t.server_.Send(t.Expect("LOGIN alice pw") + " NO [AUTHENTICATIONFAILED] bad password\r\n");
       },
       "failed to connect: login failed: NO [AUTHENTICATIONFAILED] bad password"},
      {"notify", "",
       [](ScriptedTest& t) {
         t.Handshake();
         t.server_.Send(t.Expect(kNotify) + " NO [NOTIFICATIONOVERFLOW] not allowed\r\n");
       },
       "failed to initialise NOTIFY: NOTIFY command failed: NO [NOTIFICATIONOVERFLOW] not "
       "allowed"},
      {"list", "",
       [](ScriptedTest& t) {
         t.Handshake();
         t.server_.Send(t.Expect(kNotify) + " OK\r\n");
         t.server_.Send(t.Expect(kListWithStatus) + " BAD no\r\n");
       },
       "failed to enumerate mailboxes: failed to list mailboxes: list failed: BAD no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    ListenerRun run(Account(c.username), logs_.logger(), Fast());
    ASSERT_NO_FATAL_FAILURE(c.script(*this));
    auto result = run.Result();
    ASSERT_TRUE(result);
    EXPECT_THAT(*result, HasMessage(c.error));
    EXPECT_TRUE(
        logs_.Has("ERR Non-connection error, aborting listener. error=\"" + c.error + "\""));
    EXPECT_TRUE(server_.WaitForClose());
    EXPECT_FALSE(Closed(run.group->WaitReady()));
    EXPECT_EQ(logs_.Count("Connect failed, retrying"), 0);
    EXPECT_EQ(delays_.Len(), 0u);
  }
}

TEST_F(ScriptedTest, UnreachableServerIsRetriedWithGrowingDelays) {
  // A port on which nothing listens.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  config::Account account = Account();
  account.Server = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The account is cancelled during the third wait.
  conc::Scope account_scope = conc::Scope::Background().Child();
  int waits = 0;
  on_delay_ = [&] {
    if (++waits == 3) account_scope.Cancel();
  };
  ListenerRun run(account, logs_.logger(), Fast(), 100, 0, account_scope);
  EXPECT_THAT(TakeDelays(3), ElementsAre(kUnit, 2 * kUnit, 4 * kUnit));
  auto result = run.Result();
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, HasMessage(StartsWith("failed to connect: failed to connect: ")));
  EXPECT_TRUE(imap::IsRetriableError(*result));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(logs_.Count("WRN Connect failed, retrying attempt=" + std::to_string(attempt) +
                          " error=\"failed to connect: failed to connect: "),
              1);
  }
  EXPECT_EQ(logs_.Count("ERR "), 0);
  EXPECT_FALSE(Closed(run.group->WaitReady()));
}

// A server that drops every connection right after the set-up must not be
// listed in full every second for ever: the delay keeps growing unless a
// connection stayed up for a while.
TEST_F(ScriptedTest, DelayStartsAgainOnlyAfterAStableConnection) {
  struct Case {
    conc::Duration stable;
    std::vector<conc::Duration> want;
  };
  const Case cases[] = {{1h, {kUnit, 2 * kUnit, 4 * kUnit}}, {0ms, {kUnit, kUnit, kUnit}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stable.count());
    logs_.Clear();
    Options options = Fast();
    options.stable_connection = c.stable;
    ListenerRun run(Account(), logs_.logger(), options);
    for (int i = 0; i < 3; ++i) {
      ASSERT_NO_FATAL_FAILURE(Handshake());
      AnswerSetUp("* LIST () \"/\" INBOX\r\n");
      ASSERT_EQ(run.Take(1).size(), 1u);
      server_.CloseConnection();
    }
    EXPECT_EQ(TakeDelays(3), c.want);
    ASSERT_NO_FATAL_FAILURE(Handshake());  // the fourth connection
    EXPECT_TRUE(run.Stop());
    EXPECT_EQ(logs_.Count("WRN Connection lost, reconnecting error=\"connection reset by peer\""),
              3);
  }
}

// The account cancelled while the listener waits: for room in a full queue
// (in a callback or while queueing the listing) or for a reply that never
// comes. Run returns promptly, nothing more is queued, no ERROR line.
TEST_F(ScriptedTest, CancelledAccountReleasesEveryWait) {
  struct Case {
    std::string name;
    std::function<void(ScriptedTest&, ListenerRun&)> script;
    std::size_t queued;  // events on the queue when Run has returned
    std::string error;
    std::string log_line;
  };
  const Case cases[] = {
      {"callback waiting for room",
       [](ScriptedTest& t, ListenerRun& run) {
         t.AnswerSetUp("* LIST () \"/\" INBOX\r\n* LIST () \"/\" Sent\r\n");
         ASSERT_TRUE(run.WaitReady());
         t.server_.Send("* STATUS INBOX (MESSAGES 1)\r\n");
         ASSERT_TRUE(
             Eventually([&] { return t.logs_.Contains("DBG STATUS event mailbox=INBOX"); }));
       },
       2, "context canceled", "INF NOTIFY listener stopped"},
      {"listing waiting for room",
       [](ScriptedTest& t, ListenerRun&) {
         t.AnswerSetUp(
             "* LIST () \"/\" INBOX\r\n* LIST () \"/\" Sent\r\n* LIST () \"/\" Trash\r\n");
         ASSERT_TRUE(Eventually(
             [&] { return t.logs_.Contains("Queued full sync with local rescan mailbox=Trash"); }));
       },
       2, "failed to enumerate mailboxes: context canceled",
       "DBG Context cancelled while enqueuing mailboxes"},
      {"NOTIFY never answered", [](ScriptedTest& t, ListenerRun&) { t.Expect(kNotify); }, 0, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    ListenerRun run(Account(), logs_.logger(), Fast(), /*capacity=*/2);
    ASSERT_NO_FATAL_FAILURE(Handshake());
    ASSERT_NO_FATAL_FAILURE(c.script(*this, run));
    auto result = run.Stop();
    ASSERT_TRUE(result) << "Run did not return";
    if (!c.error.empty()) {
      EXPECT_THAT(*result, HasMessage(c.error));
    }
    if (!c.log_line.empty()) {
      EXPECT_TRUE(logs_.Has(c.log_line));
    }
    EXPECT_EQ(run.queue.Len(), c.queued);
    EXPECT_EQ(logs_.Count("Queued remote event for"), 0);
    EXPECT_EQ(logs_.Count("ERR "), 0);
    EXPECT_TRUE(server_.WaitForClose());
  }
}

// While idle, the listener asks for INBOX's status, and queues INBOX only
// when the answer differs from what it saw last. The listener sends its next
// command only once it has queued what the previous answer called for.
TEST_F(ScriptedTest, PeriodicInboxCheckQueuesOnlyAChangedStatus) {
  struct Round {
    std::string items;  // of the STATUS answer
    std::vector<RemoteEvent> want;
  };
  const Round rounds[] = {
      {"UIDVALIDITY 5 HIGHESTMODSEQ 9 MESSAGES 3 UIDNEXT 4", {}},  // as listed
      {"UIDVALIDITY 5 HIGHESTMODSEQ 10 MESSAGES 3 UIDNEXT 4",
       {{"INBOX", imap::MailboxStatus{5, 10}}}},
      {"UIDVALIDITY 5 HIGHESTMODSEQ 10 MESSAGES 3 UIDNEXT 4", {}},
      // Without UIDVALIDITY and HIGHESTMODSEQ the event carries no status.
      {"MESSAGES 2 UIDNEXT 4", {{"INBOX", std::nullopt}}},
      {"", {}},
      {"UIDVALIDITY 7 HIGHESTMODSEQ 10", {{"INBOX", imap::MailboxStatus{7, 10}}}},
  };
  Options options = Fast();
  options.check_interval = 5ms;
  ListenerRun run(Account(), logs_.logger(), options);
  ASSERT_NO_FATAL_FAILURE(Handshake());
  AnswerSetUp(
      "* LIST () \"/\" INBOX\r\n* STATUS INBOX (UIDVALIDITY 5 HIGHESTMODSEQ 9)\r\n"
      "* LIST () \"/\" Sent\r\n* STATUS Sent (UIDVALIDITY 6 HIGHESTMODSEQ 1)\r\n");
  ASSERT_TRUE(run.WaitReady());
  EXPECT_EQ(Queued(run).size(), 2u);
  const int info_lines = logs_.Count("INF ");

  std::vector<RemoteEvent> previous;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.items);
    const std::string tag = Expect(kStatusInbox);
    EXPECT_EQ(Queued(run), previous);
    server_.Send((r.items.empty() ? "" : "* STATUS INBOX (" + r.items + ")\r\n") + tag +
                 " OK done\r\n");
    previous = r.want;
  }
  Expect(kStatusInbox);
  EXPECT_EQ(Queued(run), previous);
  EXPECT_EQ(logs_.Count("INF "), info_lines);  // the checks log at DEBUG only
  EXPECT_TRUE(
      logs_.Has("DBG Queued remote event for changed status mailbox=INBOX hasStatus=false"));
}

// Before each listing NOTIFY is ended and set again (a server given NOTIFY SET
// on top of NOTIFY SET may go silent); mailboxes whose status changed, and
// new ones, are queued.
TEST_F(ScriptedTest, PeriodicListingSetsNotifyAgainAndQueuesChangedMailboxes) {
  const std::string inbox =
      "* LIST () \"/\" INBOX\r\n* STATUS INBOX (UIDVALIDITY 5 HIGHESTMODSEQ 9)\r\n";
  const std::string work = "* LIST (\\Noselect) \"/\" Work\r\n";
  auto projects = [](int mod_seq) {
    return "* LIST () \"/\" Work/Projects\r\n* STATUS Work/Projects (UIDVALIDITY 6 HIGHESTMODSEQ " +
           std::to_string(mod_seq) + ")\r\n";
  };
  auto fresh = [](int uid_validity) {
    return "* LIST () \"/\" New\r\n* STATUS New (UIDVALIDITY " + std::to_string(uid_validity) +
           " HIGHESTMODSEQ 1)\r\n";
  };
  struct Round {
    std::string listing;
    std::vector<RemoteEvent> want;
  };
  const Round rounds[] = {
      {inbox + work + projects(1), {}},
      {inbox + work + projects(2) + fresh(8),
       {{"Work/Projects", imap::MailboxStatus{6, 2}}, {"New", imap::MailboxStatus{8, 1}}}},
      {inbox + work + projects(2), {}},
      // Made again after it was gone: new again.
      {inbox + work + projects(2) + fresh(9), {{"New", imap::MailboxStatus{9, 1}}}},
  };
  Options options = Fast();
  options.listing_interval = 5ms;
  ListenerRun run(Account(), logs_.logger(), options);
  ASSERT_NO_FATAL_FAILURE(Handshake());
  AnswerSetUp(inbox + work + projects(1));
  ASSERT_TRUE(run.WaitReady());
  EXPECT_EQ(Queued(run).size(), 3u);
  const int info_lines = logs_.Count("INF ");

  std::vector<RemoteEvent> previous;
  for (const Round& r : rounds) {
    server_.Send(Expect("NOTIFY NONE") + " OK done\r\n");
    EXPECT_EQ(Queued(run), previous);
    AnswerSetUp(r.listing);
    previous = r.want;
  }
  Expect("NOTIFY NONE");
  EXPECT_EQ(Queued(run), previous);
  EXPECT_EQ(logs_.Count("INF "), info_lines);
}

// A periodic command that fails ends the connection like any other failure:
// a connection failure is followed by a new connection, a refusal stops the
// listener.
TEST_F(ScriptedTest, FailedPeriodicCommandEndsTheConnection) {
  struct Case {
    std::string name;
    std::function<void(Options&)> options;
    std::function<void(ScriptedTest&)> script;
    std::string log_line;
  };
  const Case cases[] = {
      {"connection dropped during the INBOX check", [](Options& o) { o.check_interval = 5ms; },
       [](ScriptedTest& t) {
         t.Expect(kStatusInbox);
         t.server_.CloseConnection();
         ASSERT_NO_FATAL_FAILURE(t.Handshake());
       },
       "WRN Connection lost, reconnecting error=\"failed to check INBOX: status failed: "},
      {"listing refused", [](Options& o) { o.listing_interval = 5ms; },
       [](ScriptedTest& t) {
         t.server_.Send(t.Expect("NOTIFY NONE") + " OK\r\n");
         t.server_.Send(t.Expect(kNotify) + " OK\r\n");
         t.server_.Send(t.Expect(kListWithStatus) + " BAD no\r\n");
       },
       "ERR Non-connection error, aborting listener. error=\"failed to enumerate mailboxes: "
       "failed to list mailboxes: list failed: BAD no\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    Options options = Fast();
    c.options(options);
    ListenerRun run(Account(), logs_.logger(), options);
    ASSERT_NO_FATAL_FAILURE(Handshake());
    AnswerSetUp("* LIST () \"/\" INBOX\r\n");
    ASSERT_TRUE(run.WaitReady());
    ASSERT_NO_FATAL_FAILURE(c.script(*this));
    EXPECT_TRUE(Eventually([&] { return logs_.Contains(c.log_line); })) << c.log_line;
    run.Stop();
  }
}

}  // namespace
}  // namespace vellmoor::notify::testing
