// The client against a scripted server: routing of replies, literals, time
// limits and the ends of a connection.
#include "lib/imapclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "lib/conc/chan.h"
#include "lib/conc/timer.h"
#include "lib/imapclient/errors.h"
#include "tests/support/fake_imap.h"
#include "tests/support/testing.h"

namespace vellmoor::imapclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::ErrorIs;
using testing::ErrorOf;
using testing::FakeImapServer;
using testing::HasMessage;
using ::testing::HasSubstr;
using testing::IsOk;

// The FETCH results of `fetch` until none are left; the failure that ended
// them, if any, in `err`.
std::vector<FetchData> Results(const FetchCommand& fetch, Error* err = nullptr) {
  std::vector<FetchData> out;
  while (true) {
    // Each Next() yields one of three things: a failure, an empty optional once the command has no
    // more results, or one more FETCH result. So a caller can check both how many results arrived
    // and why they stopped.
    Result<std::optional<FetchData>> f = fetch.Next();
    // A failure ends the drain. The results gathered before it are still returned, and the failure
    // is dropped when `err` is null.
    if (!f) {
      if (err != nullptr) *err = f.error();
      return out;
    }
    // A normal end leaves `err` exactly as the caller passed it, which is why the callers can
    // check it with IsOk() afterwards.
    if (!*f) return out;
    out.push_back(**std::move(f));
  }
}

// Holds one fake server and, once Connect has succeeded, one client. A later Connect replaces the
// client and accepts a fresh connection on the same server.
class ClientTest : public ::testing::Test {
 protected:
  // Dials the fake server, which greets with `greeting`.
  Error Connect(const std::string& greeting, Options options = {}) {
    // Dial runs on its own thread because it returns only after reading the greeting. This thread
    // sends the greeting, and only after Accept, so calling Dial inline would leave both sides
    // waiting.
    auto dialled = std::async(std::launch::async,
                              [&] { return Client::Dial(server_.Address(), false, options); });
    EXPECT_TRUE(server_.Accept());
    // An empty greeting sends nothing at all, which leaves Dial waiting until its greeting limit
    // runs out.
    if (!greeting.empty()) server_.Send(greeting);
    Result<std::unique_ptr<Client>> c = dialled.get();
    // On failure client_ keeps its old value and the dial's error is returned. An empty Error
    // counts as false, which the callers' ASSERT_FALSE relies on.
    if (!c) return c.error();
    client_ = std::move(*c);
    return Error();
  }

  // Reads the next command; checks what follows its tag; returns the tag.
  std::string ExpectCommand(std::string_view want) {
    std::string tag, line;
    EXPECT_TRUE(server_.ReadCommand(&tag, &line)) << "waiting for " << want;
    // Cuts off the tag and the space after it. The min keeps substr from throwing when a line is
    // shorter than its tag, so such a line fails the comparison instead of aborting the run.
    EXPECT_EQ(line.substr(std::min(line.size(), tag.size() + 1)), want);
    return tag;
  }

  static bool ClosedSignalled(const Client& c) {
    // Select returns the index of the first case that is ready. 0 means the closed channel fired;
    // 1 means ten seconds passed without it.
    int got = conc::Select(conc::OnRecv(c.Closed()), conc::OnRecv(conc::After(10s)));
    return got == 0;
  }

  FakeImapServer server_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, RoutesInterleavedRepliesToTheirCommands) {
  // The handlers run outside the test's thread, so their vectors and counter are only touched
  // under mu.
  Mutex mu;
  std::vector<std::string> listed, statused;
  int overflows = 0;
  Options options;
  options.handler.List = [&](const ListData& l) {
    MutexLock lk(mu);
    listed.push_back(l.mailbox.value_or("?"));
  };
  options.handler.Status = [&](const StatusData& s) {
    MutexLock lk(mu);
    statused.push_back(s.mailbox.value_or("?"));
  };
  options.handler.NotificationOverflow = [&] {
    MutexLock lk(mu);
    ++overflows;
  };
  ASSERT_FALSE(Connect("* OK [CAPABILITY IMAP4rev1] hi\r\n", options));

  FetchOptions body;
  body.flags = true;
  // An empty section name asks for the whole message, sent as BODY.PEEK[] so that fetching does
  // not mark it seen.
  body.body_sections = {""};
  FetchCommand f1 = client_->UidFetch(UidSet::Single(1), body);
  std::string t1 = ExpectCommand("UID FETCH 1 (UID FLAGS BODY.PEEK[])");
  FetchOptions flags;
  flags.flags = true;
  // changed_since becomes the CHANGEDSINCE modifier after the item list, as the expected command
  // shows.
  flags.changed_since = 90;
  FetchCommand f2 = client_->UidFetch(UidSet::Range(1, 3), flags);
  std::string t2 = ExpectCommand("UID FETCH 1:3 (UID FLAGS) (CHANGEDSINCE 90)");
  // A STORE is answered with FETCH responses carrying the new flags, hence a FetchCommand.
  FetchCommand store = client_->UidStore(UidSet::Single(7), StoreOp::kAdd, {"\\Seen"});
  std::string t3 = ExpectCommand("UID STORE 7 +FLAGS (\\Seen)");
  ListCommand list = client_->List("", "*", {{"UIDVALIDITY", "HIGHESTMODSEQ"}});
  // Four commands are now in flight before any reply, so every untagged response below must be
  // routed by the UID sets and items the commands asked for, not by arrival order.
  std::string t4 = ExpectCommand("LIST \"\" \"*\" RETURN (STATUS (UIDVALIDITY HIGHESTMODSEQ))");

  // The tagged completions come last and in reverse order, so no command can be finished early.
  // UID 99 lies in no command's set and the FETCH without a UID names none, so neither appears in
  // any result. STATUS a joins the LIST entry for a, while STATUS zzz matches no listed mailbox.
  server_.Send(
      "* 5 FETCH (UID 3 FLAGS (\\Seen))\r\n"
      // No command asked for MODSEQ: the UID alone, to the oldest command
      // whose set holds it.
      "* 5 FETCH (UID 3 MODSEQ (12))\r\n"
      "* 9 FETCH (UID 7 FLAGS (\\Seen))\r\n"
      // Flags go to both commands whose sets hold UID 1, the body only to
      // the one that asked for it.
      "* 1 FETCH (UID 1 FLAGS (\\Flagged))\r\n"
      "* 1 FETCH (UID 1 FLAGS () BODY[] {3}\r\nabc)\r\n"
      "* 2 FETCH (UID 2 FLAGS (\\Draft))\r\n"
      "* 8 FETCH (UID 99 FLAGS ())\r\n"
      "* 4 FETCH (FLAGS ())\r\n"
      "* LIST () \"/\" a\r\n"
      "* STATUS a (UIDVALIDITY 1 HIGHESTMODSEQ 2)\r\n"
      "* STATUS zzz (MESSAGES 1)\r\n"
      "* LIST (\\Noselect) \"/\" b\r\n"
      "* OK [NOTIFICATIONOVERFLOW] too many\r\n" +
      t4 + " OK listed\r\n" + t3 + " OK stored\r\n" + t2 + " OK fetched\r\n" + t1 +
      " OK fetched\r\n");

  Error err;
  // f1 holds UID 1 only: it receives the flags-only line and the line with the body it asked for,
  // in that order.
  std::vector<FetchData> got = Results(f1, &err);
  EXPECT_THAT(err, IsOk());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].uid, 1u);
  EXPECT_THAT(got[0].flags, ::testing::Optional(ElementsAre("\\Flagged")));
  EXPECT_TRUE(got[0].bodies.empty());
  EXPECT_EQ(got[1].bodies.at(0).data, "abc");
  EXPECT_THAT(f1.Wait(), IsOk());

  // f2 sees no bodies and no MODSEQ, since it asked for neither: items nobody requested are
  // dropped from the result rather than passed on.
  got = Results(f2);
  std::vector<std::uint32_t> uids;
  for (const FetchData& f : got) {
    uids.push_back(*f.uid);
    EXPECT_TRUE(f.bodies.empty());
    EXPECT_FALSE(f.mod_seq);
  }
  // UID 3 twice (the flags line, then the MODSEQ-only line, which reduced to its UID), UID 1 twice
  // (both lines carry flags), then UID 2.
  EXPECT_THAT(uids, ElementsAre(3, 3, 1, 1, 2));
  // The second result is the MODSEQ-only line, which carried no flags.
  EXPECT_FALSE(got.at(1).flags);
  EXPECT_THAT(f2.Wait(), IsOk());

  // UID 7 lies only in the STORE's set, so its FETCH goes there alone.
  got = Results(store);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].uid, 7u);
  EXPECT_THAT(store.Wait(), IsOk());

  Result<std::vector<ListData>> list_result = list.Wait();
  ASSERT_THAT(list_result, IsOk());
  const std::vector<ListData>& lists = *list_result;
  // Only the two LIST lines count as entries. The STATUS for a is folded into a's entry, and b,
  // which had none, keeps an absent status.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].mailbox, "a");
  ASSERT_TRUE(lists[0].status);
  EXPECT_EQ(lists[0].status->uid_validity, 1u);
  EXPECT_EQ(lists[0].status->highest_mod_seq, 2u);
  EXPECT_EQ(lists[1].mailbox, "b");
  EXPECT_FALSE(lists[1].status);

  // With no LIST pending, a LIST goes to the handler.
  Command noop = client_->Noop();
  std::string t5 = ExpectCommand("NOOP");
  server_.Send("* LIST () \"/\" created\r\n" + t5 + " OK\r\n");
  ASSERT_FALSE(noop.Wait());
  // Taken only once NOOP has completed, which is after every handler call that these replies could
  // cause. zzz reached the Status handler because no LIST entry named it, and the single
  // NOTIFICATIONOVERFLOW reached its own handler once.
  MutexLock lk(mu);
  EXPECT_THAT(listed, ElementsAre("created"));
  EXPECT_THAT(statused, ElementsAre("zzz"));
  EXPECT_EQ(overflows, 1);
}

TEST_F(ClientTest, SelectGathersItsDataAndFailuresCarryTheCode) {
  ASSERT_FALSE(Connect("* OK hi\r\n"));
  SelectOptions qresync;
  // The two values are written in the order given, as (QRESYNC (7 90)).
  qresync.qresync = QResyncParams{7, 90};
  // The name goes out in modified UTF-7, the non-ASCII letter becoming &APw-.
  SelectCommand select = client_->Select("Entwürfe", qresync);
  std::string tag = ExpectCommand("SELECT Entw&APw-rfe (QRESYNC (7 90))");
  // Only VANISHED (EARLIER) lines belong to the SELECT's result: 3:5 and 9 merge into "3:5,9". The
  // plain VANISHED 12 is kept out of it, and the untagged FETCH does not disturb the gathered
  // data.
  server_.Send(
      "* OK [UIDVALIDITY 7] v\r\n* OK [HIGHESTMODSEQ 95] h\r\n"
      "* VANISHED (EARLIER) 3:5\r\n* VANISHED (EARLIER) 9\r\n* VANISHED 12\r\n"
      "* 1 FETCH (UID 10 FLAGS ())\r\n* 4 EXISTS\r\n" +
      tag + " OK [READ-WRITE] selected\r\n");
  Result<SelectData> data = select.Wait();
  ASSERT_THAT(data, IsOk());
  EXPECT_EQ(data->uid_validity, 7u);
  EXPECT_EQ(data->highest_mod_seq, 95u);
  EXPECT_EQ(data->vanished.String(), "3:5,9");
  EXPECT_EQ(data->exists, 4u);

  SelectOptions condstore;
  condstore.condstore = true;
  // Without QRESYNC, condstore adds the CONDSTORE parameter instead.
  select = client_->Select("gone", condstore);
  tag = ExpectCommand("SELECT gone (CONDSTORE)");
  server_.Send(tag + " NO [NONEXISTENT] Mailbox doesn't exist: gone\r\n");
  // A NO reply becomes a StatusError carrying its kind and bracketed code. Its message is the
  // reply without the tag.
  Error err = select.Wait().error();
  const StatusError* status = As<StatusError>(err);
  ASSERT_NE(status, nullptr) << err.Message();
  EXPECT_EQ(status->kind(), StatusKind::kNo);
  EXPECT_EQ(status->code(), "NONEXISTENT");
  EXPECT_EQ(err.Message(), "NO [NONEXISTENT] Mailbox doesn't exist: gone");
}

// A STATUS takes every STATUS response for its mailbox until its reply: a
// notification that comes first states the mailbox's data as well, and the
// answer, which comes last, has the final word. Others go to the handler.
TEST_F(ClientTest, StatusGathersTheResponsesForItsMailbox) {
  Mutex mu;
  std::vector<std::string> handled;
  Options options;
  options.handler.Status = [&](const StatusData& s) {
    MutexLock lk(mu);
    // wire_mailbox is the name as it appeared on the wire, so the recorded names show exactly what
    // the server sent.
    handled.push_back(s.wire_mailbox);
  };
  ASSERT_FALSE(Connect("* OK hi\r\n", options));

  // The mailbox name inbox is sent as INBOX, the one name matched regardless of case.
  StatusCommand inbox = client_->Status("inbox", {"UIDVALIDITY", "HIGHESTMODSEQ", "MESSAGES"});
  std::string tag = ExpectCommand("STATUS INBOX (UIDVALIDITY HIGHESTMODSEQ MESSAGES)");
  // Sent goes to the handler. The lowercase inbox and the quoted "INBOX" both match the command
  // and merge into one result. The later line wins where they overlap (HIGHESTMODSEQ 8 over 7),
  // UNSEEN 1 survives from the earlier one, and UIDNEXT, named by neither, stays absent.
  server_.Send(
      "* STATUS Sent (MESSAGES 2)\r\n"
      "* STATUS inbox (HIGHESTMODSEQ 7 MESSAGES 3 UNSEEN 1)\r\n"
      "* STATUS \"INBOX\" (UIDVALIDITY 5 HIGHESTMODSEQ 8 MESSAGES 3)\r\n" +
      tag + " OK done\r\n");
  Result<StatusData> got = inbox.Wait();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->mailbox, "INBOX");
  EXPECT_EQ(got->uid_validity, 5u);
  EXPECT_EQ(got->highest_mod_seq, 8u);
  EXPECT_EQ(got->messages, 3u);
  EXPECT_EQ(got->unseen, 1u);
  EXPECT_FALSE(got->uid_next);

  // An answer without data: the name as asked for, every item absent.
  StatusCommand drafts = client_->Status("Entwürfe", {"UIDNEXT"});
  // The name is encoded on the way out, while mailbox in the result below keeps the caller's form.
  tag = ExpectCommand("STATUS Entw&APw-rfe (UIDNEXT)");
  server_.Send(tag + " OK done\r\n");
  got = drafts.Wait();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->mailbox, "Entwürfe");
  EXPECT_EQ(got->wire_mailbox, "Entw&APw-rfe");
  EXPECT_FALSE(got->uid_next || got->messages || got->uid_validity || got->highest_mod_seq);

  StatusCommand gone = client_->Status("gone", {"MESSAGES"});
  tag = ExpectCommand("STATUS gone (MESSAGES)");
  server_.Send(tag + " NO [NONEXISTENT] no such mailbox\r\n");
  // The NO reply's text, without its tag, is the command's error message.
  EXPECT_THAT(gone.Wait(), HasMessage("NO [NONEXISTENT] no such mailbox"));
  // Not sent at all.
  EXPECT_THAT(client_->Status("INBOX", {"MESSAGES UIDNEXT"}).Wait(),
              HasMessage("invalid status item \"MESSAGES UIDNEXT\""));

  // With no STATUS in flight, a STATUS for INBOX goes to the handler.
  Command noop = client_->Noop();
  tag = ExpectCommand("NOOP");
  // Only NOOP is in flight, so this STATUS reaches the handler. The list then holds Sent from the
  // earlier exchange and INBOX from this one, but neither inbox line that the STATUS command took.
  server_.Send("* STATUS INBOX (MESSAGES 4)\r\n" + tag + " OK\r\n");
  ASSERT_THAT(noop.Wait(), IsOk());
  MutexLock lk(mu);
  EXPECT_THAT(handled, ElementsAre("Sent", "INBOX"));
}

// What a command gathers is capped as it arrives: past a cap the command
// fails at once, the rest of its data is dropped (none of it reaches the
// handler), and the connection goes on.
TEST_F(ClientTest, GatheringPastACapFailsTheCommandAtOnce) {
  std::atomic<int> handled{0};
  Options options;
  // Caps on a LIST's entries and on its total bytes, and on the UIDs a SELECT gathers from
  // VANISHED.
  options.max_list_entries = 3;
  options.max_list_bytes = 4000;
  options.max_vanished = 10;
  options.handler.List = [&](const ListData&) { ++handled; };
  options.handler.Status = [&](const StatusData&) { ++handled; };
  ASSERT_THAT(Connect("* OK hi\r\n", options), IsOk());
  // True once the command has finished, or false after ten seconds.
  auto ended = [](const Command& c) {
    return conc::Select(conc::OnRecv(c.Done()), conc::OnRecv(conc::After(10s))) == 0;
  };

  ListCommand list = client_->List("", "*", {{"UIDVALIDITY"}});
  std::string tag = ExpectCommand("LIST \"\" \"*\" RETURN (STATUS (UIDVALIDITY))");
  // Four entries against a cap of three: the fourth LIST trips it while the tagged reply has not
  // yet been sent. So the command must end without waiting for that reply.
  for (int i = 0; i < 4; ++i) {
    server_.Send(fmt::format("* LIST () \"/\" m{0}\r\n* STATUS m{0} (UIDVALIDITY 1)\r\n", i));
  }
  ASSERT_TRUE(ended(list)) << "the LIST still gathers";
  EXPECT_THAT(list.Wait(), HasMessage("LIST returned more than 3 mailboxes"));
  // The rest of the refused LIST's data and its tagged OK still arrive. The client must swallow
  // them, neither passing them to the handler nor taking them for another command's reply.
  server_.Send("* LIST () \"/\" m4\r\n* STATUS m4 (UIDVALIDITY 1)\r\n" + tag + " OK\r\n");

  list = client_->List("", "*", {});
  tag = ExpectCommand("LIST \"\" \"*\"");
  // A single entry, under the entry cap, whose 5000-byte name alone exceeds the 4000-byte limit.
  server_.Send("* LIST () \"/\" \"" + std::string(5000, 'n') + "\"\r\n");
  ASSERT_TRUE(ended(list));
  EXPECT_THAT(list.Wait(), HasMessage("LIST returned more than 4000 bytes of mailboxes"));
  server_.Send(tag + " OK\r\n");

  SelectCommand select = client_->Select("INBOX", {.qresync = QResyncParams{1, 2}});
  tag = ExpectCommand("SELECT INBOX (QRESYNC (1 2))");
  // 1:5 is five UIDs and 7:12 is six: eleven in all, one past the cap of ten.
  server_.Send("* VANISHED (EARLIER) 1:5\r\n* VANISHED (EARLIER) 7:12\r\n");
  ASSERT_TRUE(ended(select)) << "the SELECT still gathers";
  EXPECT_THAT(select.Wait(), HasMessage("the server reported more than 10 vanished UIDs"));
  // More data for the failed SELECT follows, and is dropped like the LIST's.
  server_.Send("* VANISHED (EARLIER) 20:30\r\n* OK [UIDVALIDITY 1] x\r\n" + tag + " OK\r\n");

  Command noop = client_->Noop();
  tag = ExpectCommand("NOOP");
  server_.Send(tag + " OK\r\n");
  EXPECT_THAT(noop.Wait(), IsOk());
  // Nothing from the three refused commands reached either handler, and the NOOP still completed
  // normally.
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(ClientTest, NotifyRequestEncoding) {
  ASSERT_FALSE(Connect("* OK hi\r\n"));
  NotifyOptions set;
  // A group with events but no mailbox list is written as its kind followed by the events.
  set.groups.push_back({NotifyMailboxes::kPersonal, {}, {"MessageNew", "FlagChange"}});
  // A group with mailboxes but no events ends in NONE, and its names are encoded like any other
  // mailbox name.
  set.groups.push_back({NotifyMailboxes::kMailboxes, {"INBOX", "Entwürfe"}, {}});
  Command notify = client_->Notify(set);
  std::string tag = ExpectCommand(
      "NOTIFY SET (PERSONAL (MessageNew FlagChange)) (MAILBOXES (INBOX Entw&APw-rfe) NONE)");
  server_.Send(tag + " OK\r\n");
  EXPECT_FALSE(notify.Wait());

  // An empty option set turns off notifications altogether with NOTIFY NONE.
  notify = client_->Notify({});
  tag = ExpectCommand("NOTIFY NONE");
  server_.Send(tag + " OK\r\n");
  EXPECT_FALSE(notify.Wait());

  NotifyOptions bad;
  bad.groups.push_back({NotifyMailboxes::kPersonal, {}, {"Message New"}});
  // An event containing a space is refused. The server never answers this command, so the error
  // comes from the client itself.
  EXPECT_THAT(client_->Notify(bad).Wait().Message(), HasSubstr("invalid event"));
}

// A conditional STORE carries its modification sequence before the flags; the
// server leaves alone the messages changed since and names them in the OK
// reply, which the caller reads from Reply(). No modification sequence, not 0,
// makes a STORE unconditional.
TEST_F(ClientTest, ConditionalStoreReportsTheMessagesItLeftAlone) {
  ASSERT_THAT(Connect("* OK hi\r\n"), IsOk());
  UidSet uids = UidSet::Range(3, 5);
  // Adds a single UID after the range, giving the set 3:5,9.
  uids.Add(9);
  FetchCommand store =
      client_->UidStore(uids, StoreOp::kAdd, {"\\Deleted"}, /*silent=*/true, 90000000000);
  std::string tag =
      ExpectCommand("UID STORE 3:5,9 (UNCHANGEDSINCE 90000000000) +FLAGS.SILENT (\\Deleted)");
  server_.Send("* 2 FETCH (UID 4 MODSEQ (90000000001))\r\n" + tag +
               " OK [MODIFIED 3,5,9] Conditional STORE failed\r\n");
  // The reply is OK despite its text, so Wait succeeds. The messages that were left alone are
  // named only in the reply's MODIFIED code.
  EXPECT_THAT(store.Wait(), IsOk());
  const std::optional<ResponseCode> code = store.Reply().code;
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->Is("MODIFIED"));
  EXPECT_EQ(code->uids.String(), "3,5,9");

  // 0 is a condition as well (one that every message fails), not its absence.
  FetchCommand zero = client_->UidStore(UidSet::Single(4), StoreOp::kAdd, {"\\Deleted"}, false, 0);
  // The condition comes before the flags even when it is 0.
  tag = ExpectCommand("UID STORE 4 (UNCHANGEDSINCE 0) +FLAGS (\\Deleted)");
  server_.Send(tag + " OK [MODIFIED 4] Conditional STORE failed\r\n");
  EXPECT_THAT(zero.Wait(), IsOk());
}

// capabilities goes into the greeting, size is the message length, and non_sync is whether the
// announcement should carry + and go out without waiting for the server's invitation.
struct LiteralCase {
  std::string capabilities;
  std::size_t size;
  bool non_sync;
};

class LiteralTest : public ClientTest, public ::testing::WithParamInterface<LiteralCase> {};

TEST_P(LiteralTest, AnnouncesLiteralsAsTheServerAllows) {
  const LiteralCase& c = GetParam();
  ASSERT_FALSE(Connect("* OK [CAPABILITY " + c.capabilities + "] hi\r\n"));
  std::string message(c.size, 'm');
  // Runs on another thread because a synchronizing literal blocks Write until this thread sends
  // the invitation.
  auto appended = std::async(std::launch::async, [&] {
    AppendCommand append = client_->Append("Drafts", {"\\Seen", "\\Flagged"}, message.size());
    std::string_view m(message);
    // Writes the message in two pieces to cover a literal fed in parts. The min keeps both substr
    // calls within bounds for the empty message.
    Error err = append.Write(m.substr(0, std::min<std::size_t>(3, m.size())));
    if (!err) err = append.Write(m.substr(std::min<std::size_t>(3, m.size())));
    if (!err) err = append.Close();
    if (err) return Result<AppendData>(Fail(err));
    return append.Wait();
  });
  std::string announce = "{" + std::to_string(c.size) + (c.non_sync ? "+" : "") + "}";
  std::string tag = ExpectCommand("APPEND Drafts (\\Seen \\Flagged) " + announce);
  // Only a synchronizing literal waits for a continuation before its bytes go out.
  if (!c.non_sync) server_.Send("+ go ahead\r\n");
  std::string got, rest;
  ASSERT_TRUE(server_.ReadBytes(c.size, &got));
  EXPECT_EQ(got, message);
  // After exactly size bytes the line must end at once: the literal is followed straight by CRLF.
  ASSERT_TRUE(server_.ReadLine(&rest));
  EXPECT_EQ(rest, "");
  // APPENDUID gives the mailbox's UIDVALIDITY and the new message's UID, read back below as 38 and
  // 5.
  server_.Send(tag + " OK [APPENDUID 38 5] done\r\n");
  Result<AppendData> data = appended.get();
  ASSERT_THAT(data, IsOk());
  EXPECT_EQ(data->uid_validity, 38u);
  EXPECT_EQ(data->uid, 5u);
}

// Under LITERAL- 4096 bytes go unsynchronized, but 4097 bytes wait for the invitation even under
// LITERAL+. IMAP4rev2 implies LITERAL-, so the empty message goes unsynchronized there.
INSTANTIATE_TEST_SUITE_P(Capabilities, LiteralTest,
                         ::testing::Values(LiteralCase{"IMAP4rev1", 10, false},
                                           LiteralCase{"IMAP4rev1 LITERAL+", 10, true},
                                           LiteralCase{"IMAP4rev1 LITERAL-", 4096, true},
                                           LiteralCase{"IMAP4rev1 LITERAL+", 4097, false},
                                           LiteralCase{"IMAP4rev2", 0, true}));

TEST_F(ClientTest, LiteralArgumentWaitsForTheInvitation) {
  ASSERT_FALSE(Connect("* OK [CAPABILITY IMAP4rev1] hi\r\n"));
  // The command is written in full before Login returns.
  auto login =
      std::async(std::launch::async, [&] { return client_->Login("user", "p\xc3\xa4ss"); });
  // The password holds two bytes outside ASCII, so it cannot be an atom and goes as a five-byte
  // literal.
  std::string tag = ExpectCommand("LOGIN user {5}");
  server_.Send("+ ready\r\n");
  std::string rest;
  ASSERT_TRUE(server_.ReadLine(&rest));
  EXPECT_EQ(rest, "p\xc3\xa4ss");
  // The capabilities in the OK replace the greeting's and are reported upper-cased.
  server_.Send(tag + " OK [CAPABILITY IMAP4rev1 UIDPLUS] in\r\n");
  ASSERT_FALSE(login.get().Wait());
  EXPECT_THAT(client_->Capabilities().names(), ElementsAre("IMAP4REV1", "UIDPLUS"));
}

TEST_F(ClientTest, RefusedAppendReleasesTheCommandStream) {
  ASSERT_FALSE(Connect("* OK [CAPABILITY IMAP4rev1] hi\r\n"));
  // The APPEND runs on another thread because Write waits for an invitation that never comes: the
  // server answers NO instead.
  auto refused = std::async(std::launch::async, [&] {
    AppendCommand append = client_->Append("Big", {}, 100);
    // The refusal arrives in place of the invitation, so Write fails with that NO and its TOOBIG
    // code.
    Error write_err = append.Write(std::string(100, 'x'));
    append.Close().Ignore();
    Result<AppendData> data = append.Wait();
    // Both the Write error and the Wait error are handed back, so each can be checked against the
    // refusal.
    return std::make_pair(write_err, data ? Error() : data.error());
  });
  std::string tag = ExpectCommand("APPEND Big {100}");
  server_.Send(tag + " NO [TOOBIG] Message too large\r\n");
  auto [write_err, wait_err] = refused.get();
  ASSERT_NE(As<StatusError>(write_err), nullptr) << write_err.Message();
  EXPECT_EQ(As<StatusError>(write_err)->code(), "TOOBIG");
  EXPECT_TRUE(As<StatusError>(wait_err));

  // The refusal must not leave the command stream held by the APPEND: a later command still goes
  // out and completes.
  Command noop = client_->Noop();
  tag = ExpectCommand("NOOP");
  server_.Send(tag + " OK\r\n");
  EXPECT_FALSE(noop.Wait());
}

TEST_F(ClientTest, AbandonedLiteralClosesTheConnection) {
  ASSERT_FALSE(Connect("* OK [CAPABILITY IMAP4rev1 LITERAL+] hi\r\n"));
  {
    // With LITERAL+ the bytes go out without waiting. Leaving the scope after 3 of the 10
    // announced bytes leaves the server expecting 7 more, so the connection cannot go on.
    AppendCommand append = client_->Append("INBOX", {}, 10);
    ASSERT_FALSE(append.Write("abc"));
  }
  EXPECT_TRUE(ClosedSignalled(*client_));
  // Every later command fails with a network error once the connection is closed.
  EXPECT_TRUE(As<NetError>(client_->Noop().Wait()));
}

// A set that names UID 0 is refused before anything is written: on the wire
// it could only be mistaken for another message.
TEST_F(ClientTest, UidZeroIsNeverSent) {
  ASSERT_THAT(Connect("* OK hi\r\n"), IsOk());
  FetchOptions body;
  body.body_sections = {""};
  // Even with no flags requested the command text would name UID 0, and it is refused all the
  // same.
  FetchCommand fetch = client_->UidFetch(UidSet::Single(0), body);
  EXPECT_THAT(fetch.Wait(), HasMessage(HasSubstr("UID 0")));
  // Sent() being false shows the refusal happened before writing.
  EXPECT_FALSE(fetch.Sent());
  EXPECT_THAT(client_->UidStore(UidSet::Range(0, 3), StoreOp::kAdd, {"\\Deleted"}).Wait(),
              HasMessage(HasSubstr("UID 0")));
  EXPECT_THAT(client_->UidExpunge(UidSet::Single(0)).Wait(), HasMessage(HasSubstr("UID 0")));

  // NOOP is the first command the server reads, which shows that none of the three refused
  // commands was written.
  Command noop = client_->Noop();
  std::string tag = ExpectCommand("NOOP");
  server_.Send(tag + " OK\r\n");
  EXPECT_THAT(noop.Wait(), IsOk());
}

TEST_F(ClientTest, GreetingThatNeverComesTimesOut) {
  Options options;
  options.greeting_timeout = 200ms;
  Error err = Connect("", options);
  // The missed greeting counts as a network failure with ETIMEDOUT, not as a server status.
  EXPECT_TRUE(As<NetError>(err)) << err.Message();
  EXPECT_TRUE(IsErrno(err, ETIMEDOUT)) << err.Message();
}

TEST_F(ClientTest, ByeGreetingIsRefusal) {
  // A BYE in place of the greeting is a refusal, reported as a StatusError of kind kBye.
  Error err = Connect("* BYE [UNAVAILABLE] Too many connections\r\n");
  ASSERT_NE(As<StatusError>(err), nullptr) << err.Message();
  EXPECT_EQ(As<StatusError>(err)->kind(), StatusKind::kBye);
}

TEST_F(ClientTest, StalledResponseFailsTheConnectionButSilenceDoesNot) {
  Options options;
  // This limit applies only while a response is partly received, not while the connection is
  // quiet.
  options.response_timeout = 200ms;
  ASSERT_FALSE(Connect("* OK hi\r\n", options));
  // Idle for longer than the response limit: nothing happens.
  std::this_thread::sleep_for(600ms);
  Command noop = client_->Noop();
  std::string tag = ExpectCommand("NOOP");
  server_.Send(tag + " OK\r\n");
  ASSERT_FALSE(noop.Wait());

  noop = client_->Noop();
  ExpectCommand("NOOP");
  // The response stops midway with no line end, so the limit runs out inside a response.
  server_.Send("* 1 FETCH (UID");
  Error err = noop.Wait();
  EXPECT_TRUE(As<NetError>(err)) << err.Message();
  EXPECT_TRUE(IsErrno(err, ETIMEDOUT)) << err.Message();
  EXPECT_TRUE(ClosedSignalled(*client_));
}

// A server that stops answering (a stalled network) fails a command that
// waits for its reply, once nothing at all has come for the limit, but never
// a connection at rest.
TEST_F(ClientTest, SilenceWhileACommandWaitsFailsTheConnection) {
  Options options;
  // This limit runs while a command waits for its reply and is reset by anything the server sends.
  options.reply_timeout = 500ms;
  ASSERT_FALSE(Connect("* OK hi\r\n", options));

  // At rest for longer than the limit: nothing happens.
  std::this_thread::sleep_for(1500ms);
  // TrySelect returns 0 only if the closed channel is already ready, so anything else means the
  // idle connection is still open.
  ASSERT_NE(conc::TrySelect(conc::OnRecv(client_->Closed())), 0) << "an idle connection was closed";

  // Slow but alive: untagged data, and a continuation nobody asked for, keep
  // the command going for longer than the limit.
  Command noop = client_->Noop();
  std::string tag = ExpectCommand("NOOP");
  // Twelve sends 100ms apart take about 1.2s, more than twice the 500ms limit, yet no gap comes
  // near it.
  for (int i = 0; i < 12; ++i) {
    server_.Send(i % 2 == 0 ? "* OK still working\r\n" : "+ \r\n");
    std::this_thread::sleep_for(100ms);
  }
  server_.Send(tag + " OK\r\n");
  ASSERT_THAT(noop.Wait(), IsOk());

  // Silent with a command waiting: the connection fails, closed.
  FetchOptions flags;
  flags.flags = true;
  FetchCommand fetch = client_->UidFetch(UidSet::Single(1), flags);
  ExpectCommand("UID FETCH 1 (UID FLAGS)");
  // Nothing at all is sent now, so the FETCH must fail after about 500ms, well before the
  // ten-second guard.
  ASSERT_EQ(conc::Select(conc::OnRecv(fetch.Done()), conc::OnRecv(conc::After(10s))), 0)
      << "the command still waits";
  Error err = fetch.Wait();
  EXPECT_TRUE(As<NetError>(err)) << err.Message();
  EXPECT_TRUE(IsErrno(err, ETIMEDOUT)) << err.Message();
  EXPECT_THAT(err, HasMessage(HasSubstr("no reply from the server for 500ms")));
  EXPECT_TRUE(ClosedSignalled(*client_));
  // The client also closes its socket, which the server sees.
  EXPECT_TRUE(server_.WaitForClose());
}

// The client's own socket: the connected one whose peer is the fake server.
int ClientSocket(std::uint16_t server_port) {
  // Scans the first 1024 descriptors. Files, the listening socket and the server's own accepted
  // socket either have no peer or a peer on another port, so only the client's socket has the
  // server's port as its peer.
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == server_port) {
      return fd;
    }
  }
  return -1;
}

TEST_F(ClientTest, KeepAliveIsOn) {
  ASSERT_FALSE(Connect("* OK hi\r\n"));
  const int fd = ClientSocket(server_.Port());
  ASSERT_GE(fd, 0);
  // value starts at -1 so a failed getsockopt cannot pass for a set option. The limit below adds
  // the idle time to the probe interval times the probe count.
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0) << name;
    return value;
  };
  // Any nonzero value means keep-alive is on.
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  // A peer that has gone is noticed within about two minutes.
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  EXPECT_LE(option(IPPROTO_TCP, TCP_KEEPIDLE) +
                option(IPPROTO_TCP, TCP_KEEPINTVL) * option(IPPROTO_TCP, TCP_KEEPCNT),
            120);
#endif
}

TEST_F(ClientTest, InvitationThatNeverComesFailsTheAppend) {
  Options options;
  options.response_timeout = 200ms;
  ASSERT_FALSE(Connect("* OK hi\r\n", options));
  AppendCommand append = client_->Append("INBOX", {}, 5);
  ExpectCommand("APPEND INBOX {5}");
  // Without LITERAL+ the Write waits for an invitation that never comes, and the 200ms limit fails
  // it and closes the connection.
  Error err = append.Write("hello");
  EXPECT_TRUE(IsErrno(err, ETIMEDOUT)) << err.Message();
  EXPECT_TRUE(ClosedSignalled(*client_));
}

TEST_F(ClientTest, InvitationMayComeAfterLongBusyRepliesToEarlierCommands) {
  Options options;
  options.response_timeout = 400ms;
  ASSERT_FALSE(Connect("* OK hi\r\n", options));
  FetchOptions body;
  body.body_sections = {""};
  FetchCommand fetch = client_->UidFetch(UidSet::Range(1, 6), body);
  // This earlier FETCH is still unanswered when the APPEND goes out, so the APPEND's invitation
  // can only come after its reply.
  std::string fetch_tag = ExpectCommand("UID FETCH 1:6 (UID BODY.PEEK[])");
  auto appended = std::async(std::launch::async, [&] {
    AppendCommand append = client_->Append("INBOX", {}, 5);
    Error err = append.Write("hello");
    if (!err) err = append.Close();
    if (!err) err = ErrorOf(append.Wait());
    return err;
  });
  std::string tag = ExpectCommand("APPEND INBOX {5}");
  // The server streams the earlier fetch for longer than the response limit
  // before it reaches the APPEND; the connection is never silent meanwhile.
  for (int i = 1; i <= 6; ++i) {
    server_.Send(fmt::format("* {0} FETCH (UID {0} BODY[] {{3}}\r\nabc)\r\n", i));
    std::this_thread::sleep_for(150ms);
  }
  // The invitation follows the FETCH's OK in the same send and must still reach the waiting
  // APPEND.
  server_.Send(fetch_tag + " OK fetched\r\n+ go ahead\r\n");
  std::string got, rest;
  ASSERT_TRUE(server_.ReadBytes(5, &got));
  ASSERT_TRUE(server_.ReadLine(&rest));
  server_.Send(tag + " OK [APPENDUID 1 7] done\r\n");
  Error err = appended.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(fetch.Wait());
}

TEST_F(ClientTest, DroppedConnectionEndsFetchAndLaterCommands) {
  ASSERT_FALSE(Connect("* OK hi\r\n"));
  FetchOptions flags;
  flags.flags = true;
  // kStar is written as *, so the set reads 1:*.
  FetchCommand fetch = client_->UidFetch(UidSet::Range(1, kStar), flags);
  ExpectCommand("UID FETCH 1:* (UID FLAGS)");
  // The second FETCH announces 100 bytes but delivers only part of them before the server closes.
  // So only the first result completes and the drain ends with an unexpected end of stream.
  server_.Send("* 1 FETCH (UID 1 FLAGS ())\r\n* 2 FETCH (UID 2 BODY[] {100}\r\nonly part");
  std::this_thread::sleep_for(50ms);
  server_.CloseConnection();

  Error err;
  EXPECT_EQ(Results(fetch, &err).size(), 1u);
  EXPECT_TRUE(As<NetError>(err)) << err.Message();
  EXPECT_THAT(err, ErrorIs(ErrUnexpectedEOF));
  EXPECT_TRUE(Is(fetch.Wait(), ErrUnexpectedEOF));
  EXPECT_TRUE(ClosedSignalled(*client_));
  EXPECT_TRUE(As<NetError>(client_->Noop().Wait()));
}

// A command that fails because the connection ended finds the closed signal
// already given, so that its caller can tell a lost connection from the
// failure alone. (Repeated: the order is what is checked.)
TEST_F(ClientTest, ClosedIsSignalledBeforeCommandsFailWithTheConnection) {
  // Thirty rounds, each on a fresh connection, because the closed signal and the command's failure
  // arrive close together.
  for (int i = 0; i < 30; ++i) {
    ASSERT_THAT(Connect("* OK hi\r\n"), IsOk());
    Command noop = client_->Noop();
    ExpectCommand("NOOP");
    server_.CloseConnection();
    ASSERT_TRUE(As<NetError>(noop.Wait()));
    // TrySelect returns 0 only when the closed channel is already ready at the moment the failure
    // has been seen.
    ASSERT_EQ(conc::TrySelect(conc::OnRecv(client_->Closed())), 0) << "round " << i;
  }
}

// An untagged BYE ends the connection even when the server leaves the socket
// open: the commands in flight fail at once, as do later ones.
TEST_F(ClientTest, UntaggedByeEndsTheConnection) {
  ASSERT_THAT(Connect("* OK hi\r\n"), IsOk());
  Command noop = client_->Noop();
  ExpectCommand("NOOP");
  // The server keeps its socket open after the BYE, so only the BYE itself can end the command.
  server_.Send("* BYE [UNAVAILABLE] Shutting down\r\n");
  ASSERT_EQ(conc::Select(conc::OnRecv(noop.Done()), conc::OnRecv(conc::After(10s))), 0)
      << "the command still waits";
  Error err = noop.Wait();
  EXPECT_TRUE(As<NetError>(err)) << err.Message();
  EXPECT_THAT(err, ErrorIs(ErrServerBye));
  EXPECT_THAT(err, HasMessage(HasSubstr("BYE [UNAVAILABLE] Shutting down")));
  // The BYE is reported as a network-level end carrying ErrServerBye and the BYE's text, not as
  // the NOOP's status.
  EXPECT_EQ(As<StatusError>(err), nullptr) << "a BYE is no reply to the command";
  EXPECT_TRUE(ClosedSignalled(*client_));
  EXPECT_THAT(client_->Noop().Wait(), ErrorIs(ErrServerBye));
  EXPECT_TRUE(server_.WaitForClose());
}

TEST_F(ClientTest, MalformedResponseFailsTheConnection) {
  ASSERT_FALSE(Connect("* OK hi\r\n"));
  Command noop = client_->Noop();
  ExpectCommand("NOOP");
  // UID x is not a number, so the line cannot be parsed and the connection fails.
  server_.Send("* 1 FETCH (UID x)\r\n");
  Error err = noop.Wait();
  EXPECT_TRUE(As<NetError>(err)) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("malformed response"));
}

TEST_F(ClientTest, CloseFailsCommandsInFlightAndLaterOnes) {
  ASSERT_FALSE(Connect("* OK hi\r\n"));
  Command noop = client_->Noop();
  ExpectCommand("NOOP");
  // Close comes from the caller while the NOOP awaits its reply.
  client_->Close();
  EXPECT_TRUE(ClosedSignalled(*client_));
  Error err = noop.Wait();
  EXPECT_TRUE(As<NetError>(err)) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("use of closed network connection"));
  EXPECT_TRUE(As<NetError>(client_->Noop().Wait()));
  // A second Close is allowed after the connection has ended, and the server still sees the close.
  client_->Close();
  EXPECT_TRUE(server_.WaitForClose());
}

TEST_F(ClientTest, CloseFromACallbackEndsTheCallbacks) {
  std::atomic<Client*> self{nullptr};
  std::atomic<int> calls{0};
  Options options;
  // The handler reads self atomically because it runs on another thread. self is set only after
  // Connect returns, and before any LIST is sent.
  options.handler.List = [&](const ListData&) {
    ++calls;
    self.load()->Close();
  };
  ASSERT_FALSE(Connect("* OK hi\r\n", options));
  self = client_.get();
  server_.Send("* LIST () \"/\" a\r\n* LIST () \"/\" b\r\n* LIST () \"/\" c\r\n");
  EXPECT_TRUE(ClosedSignalled(*client_));
  // Three LISTs are sent, but after the first callback closes the client no further callbacks run.
  EXPECT_EQ(calls.load(), 1);
}

// The reader cannot join itself, and once the Client is gone nothing else
// would: destroying it from its own callback is a programming error that
// stops the program (a callback may Close() it, see above).
TEST_F(ClientTest, DestroyedFromItsOwnCallbackStopsTheProgram) {
  // The threadsafe style re-runs the test in the child process, which the reader thread in this
  // test needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Options options;
        options.handler.List = [this](const ListData&) { client_.reset(); };
        if (!Connect("* OK hi\r\n", options)) {
          server_.Send("* LIST () \"/\" a\r\n");
          // The sleep gives the handler time to destroy the client and stop the process. If the
          // process instead survives the sleep, the death expectation fails.
          std::this_thread::sleep_for(10s);
        }
      },
      "Client destroyed from its own handler callback");
}

TEST_F(ClientTest, CapabilitiesAreAskedForOnlyWhenUnknown) {
  Options options;
  // Limits how long Capabilities waits for its CAPABILITY command to be answered.
  options.capability_timeout = 300ms;
  ASSERT_FALSE(Connect("* OK [CAPABILITY IMAP4rev1 LITERAL+] hi\r\n", options));
  EXPECT_THAT(client_->Capabilities().names(), ElementsAre("IMAP4REV1", "LITERAL+"));

  // A login without new capabilities makes the old ones unknown.
  Command login = client_->Login("u", "p");
  std::string tag = ExpectCommand("LOGIN u p");
  server_.Send(tag + " OK in\r\n");
  ASSERT_FALSE(login.Wait());
  // Runs on another thread because, with capabilities unknown, the call sends CAPABILITY and waits
  // for this thread to answer.
  auto caps = std::async(std::launch::async, [&] { return client_->Capabilities(); });
  tag = ExpectCommand("CAPABILITY");
  server_.Send("* CAPABILITY IMAP4rev1 QRESYNC\r\n" + tag + " OK\r\n");
  EXPECT_THAT(caps.get().names(), ElementsAre("IMAP4REV1", "QRESYNC"));

  // A server that never answers yields an empty set.
  Command relogin = client_->Login("u", "p");
  tag = ExpectCommand("LOGIN u p");
  server_.Send(tag + " OK in\r\n");
  ASSERT_FALSE(relogin.Wait());
  // The second login's OK carries no capabilities either. The server never answers the CAPABILITY
  // command, so after 300ms the set comes back empty.
  EXPECT_TRUE(client_->Capabilities().empty());
}

TEST(CapabilitySetTest, ImpliedCapabilities) {
  // The name is matched in any case, and QRESYNC implies CONDSTORE but not unrelated extensions.
  CapabilitySet qresync({"qresync"});
  EXPECT_TRUE(qresync.Has("QRESYNC"));
  EXPECT_TRUE(qresync.Has("CONDSTORE"));
  EXPECT_FALSE(qresync.Has("UIDPLUS"));
  CapabilitySet rev2({"IMAP4rev2"});
  // IMAP4rev2 implies these three, but not NOTIFY.
  for (const char* c : {"UIDPLUS", "LIST-STATUS", "LITERAL-"}) EXPECT_TRUE(rev2.Has(c)) << c;
  EXPECT_FALSE(rev2.Has("NOTIFY"));
  // The implication goes one way only: LITERAL+ covers LITERAL-, not the reverse.
  EXPECT_TRUE(CapabilitySet({"LITERAL+"}).Has("LITERAL-"));
  EXPECT_FALSE(CapabilitySet({"LITERAL-"}).Has("LITERAL+"));
}

}  // namespace
}  // namespace vellmoor::imapclient
