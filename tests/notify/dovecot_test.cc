// The listener against the test Dovecot, with other clients changing the
// user's mailboxes meanwhile.
#include "tests/support/dovecot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/notify/fixture.h"

namespace vellmoor::notify::testing {
namespace {

using ::testing::HasSubstr;
using vellmoor::testing::Dovecot;
using vellmoor::testing::HasMessage;

// A bare IMAP session for the commands the program itself never sends
// (RENAME). Each command waits for its tagged reply, at most 20 s.
class RawSession {
 public:
  RawSession(std::uint16_t port, const std::string& user) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    ReadLine();  // greeting
    EXPECT_THAT(Command("LOGIN " + user + " " + Dovecot::Password()), ::testing::StartsWith("OK"));
  }
  ~RawSession() { ::close(fd_); }

  // The tagged reply's text after the tag.
  std::string Command(const std::string& command) {
    std::string tag = "r" + std::to_string(++tags_);
    std::string line = tag + " " + command + "\r\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return "send failed";
    }
    while (true) {
      std::string reply = ReadLine();
      if (reply.empty()) return "no reply";
      if (reply.rfind(tag + " ", 0) == 0) return reply.substr(tag.size() + 1);
    }
  }

 private:
  std::string ReadLine() {
    while (true) {
      std::size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  int tags_ = 0;
  std::string buffer_;
};

// Kills the Dovecot imap processes serving `user` (those working in its home
// directory), as if the server had crashed; returns how many.
int KillImapProcessesOf(const std::string& user) {
  int killed = 0;
  for (int pid : Dovecot::Shared().ImapProcessesOf(user)) {
    if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override { user_ = Dovecot::Shared().NewUser(); }

  config::Account Account() const {
    config::Account a;
    a.Name = "test";
    a.Server = Dovecot::Shared().PlainAddress();
    a.Username = user_;
    a.Password = Dovecot::Password();
    a.DisableTLS = true;
    return a;
  }

  static Options Fast() {
    Options o;
    o.retry_unit = 10ms;
    return o;
  }

  // Another client of the same user.
  std::shared_ptr<imap::Client> Other() {
    auto c = imap::Connect(scope_, Dovecot::Shared().PlainAddress(), user_, Dovecot::Password(),
                           false, std::nullopt, log::Logger());
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.has_value() ? *c : nullptr;
  }

  UID Append(imap::Client& c, const std::string& mailbox) {
    auto r = c.AppendMessage(scope_, mailbox, {}, "Subject: hi\r\n\r\nhello\r\n");
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(0);
  }

  std::vector<imap::ListedMailbox> Listing(imap::Client& c) {
    auto r = c.ListMailboxes(scope_, true);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(std::vector<imap::ListedMailbox>{});
  }

  conc::Scope scope_ = conc::Scope::Background();
  LogCapture logs_;
  std::string user_;
};

std::vector<RemoteEvent> Events(const std::vector<imap::ListedMailbox>& listing) {
  std::vector<RemoteEvent> out;
  for (const imap::ListedMailbox& m : listing) out.push_back({m.Name, m.Status, m.Selectable});
  return out;
}

TEST_F(DovecotTest, QueuesEveryMailboxWithItsStatusOverTls) {
  auto other = Other();
  ASSERT_TRUE(other);
  for (const char* name : {"Archive", "Sent", "Work/Projects"}) {
    ASSERT_THAT(other->CreateMailbox(scope_, name), vellmoor::testing::IsOk());
  }
  Append(*other, "Archive");
  std::vector<imap::ListedMailbox> listing = Listing(*other);
  ASSERT_EQ(listing.size(), 5u);  // INBOX, the three, and Work without a status

  Dovecot::Shared().TrustCA();
  config::Account account = Account();
  account.Server = Dovecot::Shared().TlsAddress();
  account.DisableTLS = false;
  ListenerRun run(account, logs_.logger(), Fast());
  ASSERT_TRUE(run.WaitReady());
  EXPECT_EQ(run.queue.Len(), listing.size());
  EXPECT_EQ(run.Take(listing.size()), Events(listing));
  for (const imap::ListedMailbox& m : listing) {
    EXPECT_EQ(m.Status.has_value(), m.Name != "Work") << m.Name;
    EXPECT_EQ(m.Selectable, m.Name != "Work") << m.Name;  // \Noselect, made for its child
  }
  EXPECT_TRUE(logs_.Has("INF Connecting to IMAP server (with TLS) server=" + account.Server));
  EXPECT_TRUE(logs_.Has("INF Queued full sync with local rescan mailbox=Work hasStatus=false"));
  EXPECT_TRUE(logs_.Has("INF Queued full sync with local rescan mailbox=Archive hasStatus=true"));

  auto result = run.Stop();
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, HasMessage("context canceled"));
  EXPECT_TRUE(logs_.Has("INF NOTIFY listener stopped"));
  EXPECT_EQ(logs_.Count("ERR "), 0);
}

TEST_F(DovecotTest, ChangesInMailboxesNotSelectedGiveEvents) {
  // One mailbox per kind of change, so that each event can only come from
  // its change; the clients that change B and C select them beforehand.
  auto other = Other();
  ASSERT_TRUE(other);
  for (const char* name : {"A", "B", "C"}) {
    ASSERT_THAT(other->CreateMailbox(scope_, name), vellmoor::testing::IsOk());
  }
  UID in_b = Append(*other, "B");
  UID in_c = Append(*other, "C");
  auto flagger = Other();
  auto expunger = Other();
  ASSERT_TRUE(flagger && expunger);
  auto b = flagger->SelectMailbox(scope_, "B", std::nullopt);
  auto c = expunger->SelectMailbox(scope_, "C", std::nullopt);
  ASSERT_TRUE(b.has_value() && c.has_value());

  ListenerRun run(Account(), logs_.logger(), Fast());
  ASSERT_TRUE(run.WaitReady());
  ASSERT_EQ(run.Take(4).size(), 4u);

  Append(*other, "A");
  EXPECT_TRUE(run.WaitForEvent("A"));
  ASSERT_THAT(b->Handle->UpdateFlags(scope_, in_b, {"\\Flagged"}, {}), vellmoor::testing::IsOk());
  EXPECT_TRUE(run.WaitForEvent("B"));
  ASSERT_THAT(c->Handle->DeleteMessage(scope_, in_c), vellmoor::testing::IsOk());
  EXPECT_TRUE(run.WaitForEvent("C"));
  // Logged once the put is done, just after the event was taken.
  EXPECT_TRUE(
      Eventually([&] { return logs_.Has("DBG Queued remote event for STATUS mailbox=C"); }));

  // A new mailbox, then a new name for it: the event names the new mailbox.
  ASSERT_THAT(other->CreateMailbox(scope_, "Fresh"), vellmoor::testing::IsOk());
  EXPECT_TRUE(run.WaitForEvent("Fresh"));
  RawSession raw(Dovecot::Shared().PlainPort(), user_);
  EXPECT_THAT(raw.Command("RENAME Fresh Renamed"), ::testing::StartsWith("OK"));
  EXPECT_TRUE(run.WaitForEvent("Renamed"));
  EXPECT_TRUE(logs_.Contains("INF LIST event (MailboxName) mailbox=Renamed"));
  EXPECT_TRUE(
      Eventually([&] { return logs_.Has("DBG Queued remote event for LIST mailbox=Renamed"); }));
}

TEST_F(DovecotTest, ReconnectsAfterTheServerDroppedTheConnection) {
  auto other = Other();
  ASSERT_TRUE(other);
  ASSERT_THAT(other->CreateMailbox(scope_, "Archive"), vellmoor::testing::IsOk());
  other->Close();

  conc::Chan<conc::Duration> delays(100);
  Options options = Fast();
  options.stable_connection = 0s;
  options.on_retry_delay = [&](conc::Duration d) { delays.Send(d); };
  // One more task registered that never reports: the all-ready signal closes
  // only if the listener reports ready twice.
  ListenerRun run(Account(), logs_.logger(), options, 100, /*extra_tasks=*/1);
  std::vector<RemoteEvent> first = run.Take(2);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(Eventually([&] { return logs_.Has("INF NOTIFY established."); }));

  ASSERT_GE(KillImapProcessesOf(user_), 1);
  ASSERT_TRUE(Eventually([&] { return logs_.Count("INF NOTIFY established.") == 2; }));
  std::vector<RemoteEvent> again = run.Take(2);
  ASSERT_EQ(again.size(), 2u);
  // Every mailbox again, with its status (the server's order may differ).
  EXPECT_THAT(again, ::testing::UnorderedElementsAreArray(first));
  EXPECT_TRUE(again[0].Status && again[1].Status);
  EXPECT_TRUE(logs_.Has("WRN Connection closed"));
  EXPECT_TRUE(logs_.Has("WRN Connection lost, reconnecting error=\"connection reset by peer\""));
  EXPECT_EQ(delays.TryRecv(), std::optional<conc::Duration>(10ms));

  EXPECT_FALSE(Closed(run.group->WaitReady()));
  run.group->Ready();                           // the other task
  EXPECT_TRUE(Closed(run.group->WaitReady()));  // so the listener reported exactly once

  // Notifications flow on the new connection.
  other = Other();
  ASSERT_TRUE(other);
  Append(*other, "Archive");
  EXPECT_TRUE(run.WaitForEvent("Archive"));
}

// NOTIFY set again before a periodic listing goes on reporting changes: given
// a second NOTIFY SET on top of the first, Dovecot falls silent.
TEST_F(DovecotTest, NotificationsGoOnAfterNotifyWasSetAgain) {
  auto other = Other();
  ASSERT_TRUE(other);
  ASSERT_THAT(other->CreateMailbox(scope_, "A"), vellmoor::testing::IsOk());
  Options options = Fast();
  options.check_interval = 1h;
  // Far enough apart that the change below is reported before the next one.
  options.listing_interval = 3s;
  ListenerRun run(Account(), logs_.logger(), options);
  ASSERT_TRUE(run.WaitReady());
  ASSERT_TRUE(Eventually([&] { return logs_.Has("DBG NOTIFY enabled"); }));
  while (run.queue.TryRecv()) {
  }

  Append(*other, "A");
  EXPECT_TRUE(run.WaitForEvent("A"));  // without status: a notification
}

// Dovecot watches each mailbox's transaction log as it was when NOTIFY was
// set. Once INBOX's log has been started afresh, a change in INBOX is not
// reported, and a change in another mailbox right after it makes Dovecot
// forget the first for good; the listener's checks find both.
TEST_F(DovecotTest, ChangesAfterInboxLogWasStartedAfreshGiveEvents) {
  user_ = Dovecot::Shared().NewUser(
      {"mail_index_log_rotate_min_size=1k", "mail_index_log_rotate_min_age=1s"});
  auto other = Other();
  ASSERT_TRUE(other);
  ASSERT_THAT(other->CreateMailbox(scope_, "Other"), vellmoor::testing::IsOk());
  const UID in_other = Append(*other, "Other");
  const UID in_inbox = Append(*other, "INBOX");
  // One client per mailbox, each with its mailbox selected.
  auto inbox_client = Other();
  auto other_client = Other();
  ASSERT_TRUE(inbox_client && other_client);
  auto inbox = inbox_client->SelectMailbox(scope_, "INBOX", std::nullopt);
  auto other_box = other_client->SelectMailbox(scope_, "Other", std::nullopt);
  ASSERT_TRUE(inbox.has_value() && other_box.has_value());
  auto store = [&](const imap::SelectedMailbox& box, UID uid, flags::FlagList add,
                   flags::FlagList remove) {
    ASSERT_THAT(box.Handle->UpdateFlags(scope_, uid, add, remove), vellmoor::testing::IsOk());
  };
  // The HIGHESTMODSEQ of `mailbox` now.
  auto mod_seq = [&](const std::string& mailbox) {
    auto status = other->Status(scope_, mailbox);
    EXPECT_TRUE(status.has_value() && status->highest_mod_seq);
    return status.has_value() ? status->highest_mod_seq.value_or(0) : 0;
  };

  Options options = Fast();
  options.check_interval = 1s;
  options.listing_interval = 1h;
  ListenerRun run(Account(), logs_.logger(), options);
  ASSERT_TRUE(run.WaitReady());
  bool seen = false;
  ASSERT_TRUE(Dovecot::Shared().RotateInboxLog(user_, [&] {
    seen = !seen;
    store(*inbox, in_inbox, seen ? flags::FlagList{"\\Seen"} : flags::FlagList{},
          seen ? flags::FlagList{} : flags::FlagList{"\\Seen"});
  }));
  // What the server reports of those changes comes within half a second.
  while (run.Next(2s)) {
  }

  store(*inbox, in_inbox, {"\\Flagged"}, {});
  store(*other_box, in_other, {"\\Flagged"}, {});
  const std::uint64_t inbox_after = mod_seq("INBOX");
  const std::uint64_t other_after = mod_seq("Other");
  // An event tells of a change when it comes from a notification (no status)
  // or carries a status that holds it.
  std::map<std::string, std::uint64_t> missing = {{"INBOX", inbox_after}, {"Other", other_after}};
  while (!missing.empty()) {
    std::optional<RemoteEvent> event = run.Next();
    if (!event) break;
    auto it = missing.find(event->Mailbox);
    if (it != missing.end() && (!event->Status || event->Status->HighestModSeq >= it->second)) {
      missing.erase(it);
    }
  }
  EXPECT_THAT(missing, ::testing::IsEmpty()) << "no event for these changes";
}

}  // namespace
}  // namespace vellmoor::notify::testing
