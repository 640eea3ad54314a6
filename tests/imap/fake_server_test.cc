// IMAP access against a scripted server: the exact commands sent, and what a
// real server will not do on demand (missing capabilities, replies that never
// come, refusals, a connection dropped mid-reply).
#include <cerrno>
#include <thread>

#include "lib/conc/timer.h"
#include "lib/imapclient/errors.h"
#include "tests/imap/fixture.h"

namespace vellmoor::imap::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using vellmoor::testing::ErrorIs;
using vellmoor::testing::HasMessage;
using vellmoor::testing::IsOk;

// One parameter set for the capability check: the capability list put into the greeting and the
// name Connect must report as missing, or empty when Connect must succeed.
struct CapabilityCase {
  std::string name;
  // Space-separated names sent inside the greeting's CAPABILITY response code exactly as written,
  // case included.
  std::string capabilities;
  std::string missing;  // empty: accepted
};

class CapabilityCheckTest : public FakeServerTest,
                        public ::testing::WithParamInterface<CapabilityCase> {};

// Connect runs on its own thread because it blocks until the scripted server answers, while this
// thread plays the server. An accepted list leads on to ENABLE QRESYNC, which must be answered
// before the future resolves. A missing capability fails Connect before any command is awaited.
TEST_P(CapabilityCheckTest, RefusesTheFirstMissingCapability) {
  const CapabilityCase& c = GetParam();
  // Empty user and password and false for TLS: the log checks at the end show this gives a plain
  // connection that skips logging in.
  auto connected = std::async(std::launch::async, [&] {
    return Connect(scope_, server_.Address(), "", "", false, std::nullopt, logs_.logger());
  });
  ASSERT_TRUE(server_.Accept());
  server_.Send("* OK [CAPABILITY " + c.capabilities + "] ready\r\n");
  if (c.missing.empty()) {
    // Expect returns the tag of the command the client sent, so the tagged OK below can be matched
    // to that command.
    std::string tag = Expect("ENABLE QRESYNC");
    server_.Send("* ENABLED QRESYNC\r\n" + tag + " OK\r\n");
    auto r = connected.get();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // Both accepting cases log the same four names in this order. The first greeting lacks
    // CONDSTORE, and the second lacks UIDPLUS and is in lower case. So implied capabilities are
    // counted and names match without regard to case.
    EXPECT_TRUE(logs_.Has(
        "INF Server capabilities verified capabilities=\"[UIDPLUS NOTIFY CONDSTORE QRESYNC]\""));
    EXPECT_TRUE(logs_.Has("INF QRESYNC enabled"));
  } else {
    auto r = connected.get();
    ASSERT_FALSE(r.has_value());
    // Only one name is reported, even when several are absent.
    EXPECT_EQ(r.error().Message(), "server does not support required capability: " + c.missing);
    // A missing capability is classified as not retriable, unlike the network failures in
    // IsRetriableErrorTest.
    EXPECT_FALSE(IsRetriableError(r.error()));
    // Connect closes the connection it opened before it returns the failure.
    EXPECT_TRUE(server_.WaitForClose());
  }
  // Both branches log the plaintext warning and the skipped login, because TLS is off and the user
  // is empty.
  EXPECT_TRUE(logs_.Has("WRN Connecting to IMAP server (without TLS) server=" + server_.Address()));
  EXPECT_TRUE(logs_.Has("INF Skipping logging in."));
}

// The lambda turns each case name into the test name. QresyncImpliesCondstore passes without
// CONDSTORE, and Rev2ImpliesUidplus passes without UIDPLUS. NotifyBeforeCondstore lacks NOTIFY,
// CONDSTORE and QRESYNC and yet names only NOTIFY, so NOTIFY is checked before the other two.
INSTANTIATE_TEST_SUITE_P(
    Servers, CapabilityCheckTest,
    ::testing::Values(
        CapabilityCase{"QresyncImpliesCondstore", "IMAP4rev1 UIDPLUS NOTIFY QRESYNC", ""},
        CapabilityCase{"Rev2ImpliesUidplus", "IMAP4rev2 notify condstore qresync", ""},
        CapabilityCase{"NotifyBeforeCondstore", "IMAP4rev1 UIDPLUS", "NOTIFY"},
        CapabilityCase{"UidplusFirst", "IMAP4rev1 NOTIFY CONDSTORE QRESYNC", "UIDPLUS"},
        CapabilityCase{"QresyncLast", "IMAP4rev1 UIDPLUS NOTIFY CONDSTORE", "QRESYNC"}),
    [](const auto& info) { return info.param.name; });

// This greeting carries no CAPABILITY code, so the client asks with a CAPABILITY command, which
// the script never answers. When capability_timeout runs out the list counts as empty, and the
// first required name, UIDPLUS, is the one reported.
TEST_F(FakeServerTest, CapabilityThatNeverComesCountsAsNone) {
  Options options;
  // A short limit keeps the test quick, since the wait for the reply runs its full length.
  options.library.capability_timeout = 300ms;
  auto connected = std::async(std::launch::async, [&] {
    return Connect(scope_, server_.Address(), "", "", false, std::nullopt, logs_.logger(), options);
  });
  ASSERT_TRUE(server_.Accept());
  server_.Send("* OK ready\r\n");
  Expect("CAPABILITY");
  auto r = connected.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "server does not support required capability: UIDPLUS");
  EXPECT_TRUE(server_.WaitForClose());
}

// A BAD reply to ENABLE fails Connect with the server's reply text after the prefix, and the
// connection is closed.
TEST_F(FakeServerTest, RefusedEnableClosesTheConnection) {
  auto connected = std::async(std::launch::async, [&] {
    return Connect(scope_, server_.Address(), "", "", false, std::nullopt, logs_.logger());
  });
  ASSERT_TRUE(server_.Accept());
  // kCapabilities passes the check, so the client goes on to ENABLE.
  server_.Send(std::string("* OK [CAPABILITY ") + kCapabilities + "] ready\r\n");
  std::string tag = Expect("ENABLE QRESYNC");
  server_.Send(tag + " BAD unknown command\r\n");
  auto r = connected.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to enable QRESYNC: BAD unknown command");
  EXPECT_TRUE(server_.WaitForClose());
}

// Where a server that stops answering leaves Connect waiting.
enum class Stuck { kDial, kTlsHandshake, kGreeting, kLoginReply, kEnableReply };

// Parameterised by the stage at which the server stops answering.
class ConnectEndsWithTheScopeTest : public FakeServerTest,
                                public ::testing::WithParamInterface<Stuck> {};

// Each Stuck value drives Connect to one wait and then cancels its scope. Connect must return
// ErrCanceled within 60s from every wait, and it must close any socket it opened.
TEST_P(ConnectEndsWithTheScopeTest, AtEveryWait) {
  const Stuck stuck = GetParam();
  // Limits far beyond the test's patience: only the scope can end the wait.
  Options options;
  // All four limits are an hour, so the cancellation is the only thing that can end the wait
  // within the test.
  options.library.dial_timeout = 1h;
  options.library.greeting_timeout = 1h;
  options.library.response_timeout = 1h;
  options.library.capability_timeout = 1h;
  vellmoor::testing::SilentListener silent;
  // For kDial Connect is pointed at a silent listener instead of the fake server. server_.Accept
  // is then never called.
  const std::string address = stuck == Stuck::kDial ? silent.Address() : server_.Address();
  // A non-empty user makes Connect send LOGIN, which only kLoginReply needs. The other stages use
  // an empty user and skip logging in.
  const std::string user = stuck == Stuck::kLoginReply ? "user" : "";
  // This is a fresh child of the background scope rather than scope_, so cancelling it ends only
  // this Connect.
  const conc::Scope scope = conc::Scope::Background().Child();
  auto connected = std::async(std::launch::async, [&] {
    // TLS is asked for only in kTlsHandshake. The server accepts but sends nothing, so Connect
    // waits in the handshake. kGreeting is the same plain connection with no greeting ever sent.
    return Connect(scope, address, user, "secret", stuck == Stuck::kTlsHandshake, std::nullopt,
                   logs_.logger(), options);
  });
  // No connection is accepted in the kDial case, so the only sign that Connect has reached the
  // dial is its log line. The loop polls it every millisecond.
  if (stuck == Stuck::kDial) {
    while (!logs_.Contains("Connecting to IMAP server")) std::this_thread::sleep_for(1ms);
  } else {
    ASSERT_TRUE(server_.Accept());
    // The two reply stages first send a full greeting so that Connect gets past it. They then wait
    // for the awaited command and leave it unanswered.
    if (stuck == Stuck::kLoginReply) {
      server_.Send(std::string("* OK [CAPABILITY ") + kCapabilities + "] ready\r\n");
      Expect("LOGIN user secret");
    } else if (stuck == Stuck::kEnableReply) {
      server_.Send(std::string("* OK [CAPABILITY ") + kCapabilities + "] ready\r\n");
      Expect("ENABLE QRESYNC");
    }
  }
  // Cancellation comes only after Connect is known to be in the wait under test, so each case
  // reaches a different wait.
  scope.Cancel();
  // The 60s bound keeps a Connect that ignores cancellation from hanging the run, given the
  // hour-long limits.
  ASSERT_EQ(connected.wait_for(60s), std::future_status::ready) << "Connect outlived its scope";
  auto r = connected.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ErrorIs(conc::ErrCanceled));
  // The message is the scope's own text with no stage prefix, the same in every case.
  EXPECT_EQ(r.error().Message(), "context canceled");
  // Cancellation is not retriable, while a NOOP timeout is (see NoopProbe).
  EXPECT_FALSE(IsRetriableError(r.error()));
  // In kDial no connection ever reached server_, so there is no close to wait for.
  if (stuck != Stuck::kDial) {
    EXPECT_TRUE(server_.WaitForClose());
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, ConnectEndsWithTheScopeTest,
                         ::testing::Values(Stuck::kDial, Stuck::kTlsHandshake, Stuck::kGreeting,
                                           Stuck::kLoginReply, Stuck::kEnableReply),
                         [](const auto& info) {
                           // Maps each Stuck value to a test name. The empty string after the
                           // switch is reached only for a value outside the enum.
                           switch (info.param) {
                             case Stuck::kDial:
                               return "Dial";
                             case Stuck::kTlsHandshake:
                               return "TlsHandshake";
                             case Stuck::kGreeting:
                               return "Greeting";
                             case Stuck::kLoginReply:
                               return "LoginReply";
                             case Stuck::kEnableReply:
                               return "EnableReply";
                           }
                           return "";
                         });

// Three NOOP outcomes on one connection. The order matters, because the last outcome closes the
// connection.
TEST_F(FakeServerTest, NoopProbe) {
  Options options;
  // noop_timeout bounds the wait for the tagged reply. Its value, 300ms, appears verbatim in the
  // timeout message below.
  options.noop_timeout = 300ms;
  // Open connects through the fixture's handshake with the given capabilities and options.
  // ASSERT_NO_FATAL_FAILURE stops the test if Open's own assertions failed.
  ASSERT_NO_FATAL_FAILURE(Open(kCapabilities, options));

  // Answered, even with a refusal: the reply unchanged.
  auto noop = std::async(std::launch::async, [&] { return client_->Noop(scope_); });
  std::string tag = Expect("NOOP");
  server_.Send(tag + " NO [UNAVAILABLE] Backend down\r\n");
  Error err = noop.get();
  // A NO reply is returned with its text unchanged, including the response code.
  EXPECT_EQ(err.Message(), "NO [UNAVAILABLE] Backend down");
  // The [UNAVAILABLE] code is what makes this refusal retriable; IsRetriableErrorTest checks the
  // same rule.
  EXPECT_TRUE(IsRetriableError(err));

  // The scope ends first: its failure; the connection stays open.
  conc::Scope cancelled = scope_.Child();
  // The lambda captures cancelled by reference. This holds because noop.get() below joins the
  // thread before cancelled goes out of scope.
  noop = std::async(std::launch::async, [&] { return client_->Noop(cancelled); });
  // The NOOP is cancelled only after it has reached the server, so the client is waiting on a
  // reply.
  Expect("NOOP");
  cancelled.Cancel();
  EXPECT_TRUE(Is(noop.get(), conc::ErrCanceled));
  // TrySelect returning -1 means Closed() was not ready: the connection survives a cancelled NOOP.
  EXPECT_EQ(conc::TrySelect(conc::OnRecv(client_->Closed())), -1);

  // No reply in time: the connection is closed.
  noop = std::async(std::launch::async, [&] { return client_->Noop(scope_); });
  Expect("NOOP");
  err = noop.get();
  // The message gives the configured limit and the errno text, and IsErrno finds ETIMEDOUT
  // underneath.
  EXPECT_EQ(err.Message(), "no reply to NOOP after 300ms: operation timed out");
  EXPECT_TRUE(IsErrno(err, ETIMEDOUT));
  EXPECT_TRUE(IsRetriableError(err));
  // Closed() is now ready: a NOOP timeout, unlike a cancellation, ends the connection.
  EXPECT_NE(conc::TrySelect(conc::OnRecv(client_->Closed())), -1);
  EXPECT_TRUE(server_.WaitForClose());
}

// One selected mailbox is taken through a run of commands. The tag returned by each Expect ties
// the scripted reply to that command.
TEST_F(FakeServerTest, MailboxAndMessageCommands) {
  ASSERT_NO_FATAL_FAILURE(Open());

  auto selected = std::async(std::launch::async, [&] {
    // QResyncParams{7, 90} is sent as uidvalidity 7 and modseq 90. The non-ASCII name goes out in
    // the encoded form awaited on the next line, while the log keeps the decoded name.
    return client_->SelectMailbox(scope_, "Lists/ü", QResyncParams{7, 90});
  });
  std::string tag = Expect("SELECT Lists/&APw- (QRESYNC (7 90))");
  // The untagged data before the tagged OK fills the result: UIDVALIDITY 7, HIGHESTMODSEQ 95 and
  // the VANISHED set.
  server_.Send(
      "* OK [UIDVALIDITY 7] v\r\n* OK [HIGHESTMODSEQ 95] h\r\n"
      "* VANISHED (EARLIER) 3:5,9\r\n* 2 FETCH (UID 12 FLAGS () MODSEQ (93))\r\n" +
      tag + " OK [READ-WRITE] selected\r\n");
  auto s = selected.get();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto [handle, result] = *s;
  EXPECT_EQ(result.UIDValidity, 7u);
  EXPECT_EQ(result.HighestModSeq, 95u);
  // The set "3:5,9" expands to each UID in the range plus 9, giving 3, 4, 5 and 9, which is why
  // count=4 is logged.
  EXPECT_THAT(result.VanishedUIDs, ElementsAre(3, 4, 5, 9));
  EXPECT_TRUE(logs_.Has("DBG Using QRESYNC uidvalidity=7 modseq=90 maibox=Lists/ü"));
  EXPECT_TRUE(logs_.Has("DBG received VANISHED UIDs count=4"));

  auto changes =
      std::async(std::launch::async, [&] { return handle->FetchChangesSince(scope_, 90); });
  tag = Expect("UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 90)");
  // For UID 4 only \Seen survives: \Recent and $Forwarded are dropped, and \SEEN comes back as
  // \Seen. UID 8 arrives twice, and the later FLAGS replace the earlier ones.
  server_.Send(
      "* 1 FETCH (UID 4 FLAGS (\\Recent $Forwarded \\SEEN) MODSEQ (91))\r\n"
      "* 3 FETCH (UID 8 FLAGS (\\Seen \\Seen \\Draft))\r\n"
      "* 3 FETCH (UID 8 FLAGS (\\Flagged))\r\n" +
      tag + " OK done\r\n");
  auto table = changes.get();
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  // There are two rows because rows are keyed by UID, so the two responses for UID 8 make one row.
  ASSERT_EQ(table->size(), 2u);
  EXPECT_THAT(table->at(4).Flags, ElementsAre("\\Seen"));
  EXPECT_THAT(table->at(8).Flags, ElementsAre("\\Flagged"));

  auto update = std::async(std::launch::async, [&] {
    // Nothing to add or remove sends nothing; the next command is the removal.
    Error none = handle->UpdateFlags(scope_, 5, {}, {});
    // With nothing to add, only -FLAGS is sent, and no +FLAGS precedes it.
    Error removed = handle->UpdateFlags(scope_, 5, {}, {"\\Seen"});
    return std::pair(none, removed);
  });
  // If the empty call had sent a command, this Expect would have seen that command instead.
  tag = Expect("UID STORE 5 -FLAGS (\\Seen)");
  server_.Send("* 2 FETCH (UID 5 FLAGS ())\r\n" + tag + " OK\r\n");
  auto [none, removed] = update.get();
  // An Error converts to false when no failure happened.
  EXPECT_FALSE(none);
  EXPECT_FALSE(removed);

  auto add_fails = std::async(std::launch::async, [&] {
    // With both sets non-empty the +FLAGS store goes first. Its refusal ends the call, so no
    // -FLAGS is sent; the next Expect would catch one.
    return handle->UpdateFlags(scope_, 5, {"\\Flagged"}, {"\\Seen"});
  });
  tag = Expect("UID STORE 5 +FLAGS (\\Flagged)");
  server_.Send(tag + " NO store refused\r\n");
  EXPECT_EQ(add_fails.get().Message(), "store command failed: NO store refused");

  // A refused \Deleted store expunges nothing; an accepted one expunges the
  // UID alone.
  auto refused = std::async(std::launch::async, [&] { return handle->DeleteMessage(scope_, 6); });
  // DeleteMessage first stores \Deleted, and a refusal here stops it before any expunge.
  tag = Expect("UID STORE 6 +FLAGS (\\Deleted)");
  server_.Send(tag + " NO [CANNOT] no\r\n");
  EXPECT_EQ(refused.get().Message(), "failed to mark message as deleted: NO [CANNOT] no");
  auto deleted = std::async(std::launch::async, [&] { return handle->DeleteMessage(scope_, 6); });
  tag = Expect("UID STORE 6 +FLAGS (\\Deleted)");
  server_.Send("* 3 FETCH (UID 6 FLAGS (\\Deleted))\r\n" + tag + " OK\r\n");
  // After an accepted store, UID EXPUNGE names only UID 6, so other messages marked \Deleted stay.
  tag = Expect("UID EXPUNGE 6");
  server_.Send("* VANISHED 6\r\n" + tag + " OK\r\n");
  EXPECT_FALSE(deleted.get());

  auto fetched = std::async(std::launch::async, [&] { return handle->FetchMessage(scope_, 77); });
  // The body is fetched with BODY.PEEK. A tagged OK with no FETCH response counts as not found,
  // and the UID is given in the text.
  tag = Expect("UID FETCH 77 (UID FLAGS BODY.PEEK[])");
  server_.Send(tag + " OK nothing\r\n");
  auto missing = fetched.get();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrMessageNotFound));
  EXPECT_EQ(missing.error().Message(), "message not found: 77");

  auto created =
      std::async(std::launch::async, [&] { return client_->CreateMailbox(scope_, "Lists"); });
  // A CREATE refusal is returned with the prefix and the server's text, response code included.
  tag = Expect("CREATE Lists");
  server_.Send(tag + " NO [ALREADYEXISTS] Mailbox already exists\r\n");
  EXPECT_EQ(created.get().Message(),
            "failed to create mailbox: NO [ALREADYEXISTS] Mailbox already exists");

  // The handle is still current after CREATE: it still works.
  auto listed = std::async(std::launch::async, [&] { return handle->ListMessages(scope_); });
  // With no CHANGEDSINCE every message is listed. An OK with no data gives an empty table and logs
  // count=0.
  tag = Expect("UID FETCH 1:* (UID FLAGS)");
  server_.Send(tag + " OK\r\n");
  auto empty = listed.get();
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
  EXPECT_TRUE(logs_.Has("DBG Fetched messages count=0"));
}

// UID 0 names no message: every operation on one message refuses it without
// sending anything (on the wire it could only be mistaken for another one).
TEST_F(FakeServerTest, UidZeroIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto inbox = Select("INBOX");
  ASSERT_TRUE(inbox);
  // These calls run on the test thread, not through std::async, because none of them writes to the
  // server. A command sent here would wait for a reply the script never gives.
  EXPECT_THAT(inbox->FetchMessage(scope_, 0), HasMessage("fetch failed: UID 0 names no message"));
  EXPECT_THAT(inbox->FetchFlags(scope_, 0), HasMessage("fetch failed: UID 0 names no message"));
  EXPECT_THAT(inbox->MarkDeleted(scope_, 0, 7),
              HasMessage("failed to mark message as deleted: UID 0 names no message"));
  EXPECT_THAT(inbox->Expunge(scope_, 0), HasMessage("expunge failed: UID 0 names no message"));
  EXPECT_THAT(inbox->UpdateFlags(scope_, 0, {"\\Seen"}, {}),
              HasMessage("store command failed: UID 0 names no message"));
  // Even an update with nothing to change checks the UID first, although with a valid UID the
  // empty call sends nothing.
  EXPECT_THAT(inbox->UpdateFlags(scope_, 0, {}, {}),
              HasMessage("store command failed: UID 0 names no message"));
  Error deleted = inbox->DeleteMessage(scope_, 0);
  EXPECT_THAT(deleted, HasMessage("failed to mark message as deleted: UID 0 names no message"));
  // ErrInvalidUID is still found under the prefix, and the failure is not retriable because the
  // same UID would be refused again.
  EXPECT_THAT(deleted, ErrorIs(ErrInvalidUID));
  EXPECT_FALSE(IsRetriableError(deleted));

  // The listing is the next command the server sees, which shows that none of the refused calls
  // wrote anything.
  auto listed = std::async(std::launch::async, [&] { return inbox->ListMessages(scope_); });
  std::string tag = Expect("UID FETCH 1:* (UID FLAGS)");
  server_.Send(tag + " OK\r\n");
  EXPECT_THAT(listed.get(), IsOk());
}

// A mailbox whose SELECT answered NOMODSEQ keeps no modification sequences,
// and the server refuses to fetch MODSEQ or to store on condition there: the
// flags of a message are fetched alone. With modification sequences the MODSEQ
// comes along, and a deletion can be made on condition.
TEST_F(FakeServerTest, FlagsOfAMessageWithAndWithoutModificationSequences) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The same steps run twice: first against a NOMODSEQ mailbox, then against one with
  // HIGHESTMODSEQ. SCOPED_TRACE labels each failure with its pass.
  for (const bool mod_seqs : {false, true}) {
    SCOPED_TRACE(mod_seqs);
    auto selected = std::async(
        std::launch::async, [&] { return client_->SelectMailbox(scope_, "INBOX", std::nullopt); });
    // Without QResyncParams the SELECT asks for CONDSTORE.
    std::string tag = Expect("SELECT INBOX (CONDSTORE)");
    server_.Send(
        "* OK [UIDVALIDITY 1] v\r\n" +
        std::string(mod_seqs ? "* OK [HIGHESTMODSEQ 40] h\r\n" : "* OK [NOMODSEQ] no\r\n") + tag +
        " OK [READ-WRITE] selected\r\n");
    auto s = selected.get();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // NoModSeq in the result and ModSeqs() on the handle report the same fact, one the inverse of
    // the other.
    EXPECT_EQ(s->Result.NoModSeq, !mod_seqs);
    EXPECT_EQ(s->Handle->ModSeqs(), mod_seqs);
    // The kept selection knows it too.
    EXPECT_EQ(client_->Selected("INBOX", 1h)->ModSeqs(), mod_seqs);

    auto flags = std::async(std::launch::async, [&] { return s->Handle->FetchFlags(scope_, 5); });
    // MODSEQ is asked for only when the mailbox keeps modification sequences.
    tag = Expect(mod_seqs ? "UID FETCH 5 (UID FLAGS MODSEQ)" : "UID FETCH 5 (UID FLAGS)");
    server_.Send(std::string("* 1 FETCH (UID 5 FLAGS (\\Seen)") + (mod_seqs ? " MODSEQ (38)" : "") +
                 ")\r\n" + tag + " OK\r\n");
    auto got = flags.get();
    // The call must succeed and also hold a found message; the streamed text covers both ways it
    // can fail.
    ASSERT_TRUE(got.has_value() && *got) << (got ? "none" : got.error().Message());
    EXPECT_THAT((*got)->Flags, ElementsAre("\\Seen"));
    // ModSeq is empty in the first pass and 38, from the FETCH above, in the second.
    EXPECT_EQ((*got)->ModSeq, mod_seqs ? std::optional<std::uint64_t>(38) : std::nullopt);

    // What was read is the condition, if anything was.
    auto marked = std::async(std::launch::async,
                             [&] { return s->Handle->MarkDeleted(scope_, 5, (*got)->ModSeq); });
    // Passing the ModSeq that was read gives a plain store when it is empty and UNCHANGEDSINCE 38
    // when it holds 38.
    tag = Expect(mod_seqs ? "UID STORE 5 (UNCHANGEDSINCE 38) +FLAGS (\\Deleted)"
                          : "UID STORE 5 +FLAGS (\\Deleted)");
    server_.Send(tag + " OK\r\n");
    // Optional(true) means the conditional or plain store was accepted.
    EXPECT_THAT(marked.get(), ::testing::Optional(true));
  }
}

// max_vanished is 10 and "1:20" names 20 UIDs, so the SELECT fails as soon as the VANISHED line is
// read.
TEST_F(FakeServerTest, VanishedPastTheLimitFailsTheSelect) {
  Options options;
  options.max_vanished = 10;
  ASSERT_NO_FATAL_FAILURE(Open(kCapabilities, options));
  auto selected = std::async(std::launch::async, [&] {
    return client_->SelectMailbox(scope_, "INBOX", QResyncParams{7, 90});
  });
  std::string tag = Expect("SELECT INBOX (QRESYNC (7 90))");
  // Only the untagged line is sent, so the select must fail without waiting for the tagged reply.
  server_.Send("* VANISHED (EARLIER) 1:20\r\n");
  EXPECT_THAT(selected.get(), HasMessage("failed to select mailbox INBOX: the server reported "
                                         "more than 10 vanished UIDs"));
  // The tagged reply goes out only after the failure has been checked, which shows the VANISHED
  // line alone caused it.
  server_.Send(tag + " OK\r\n");
}

TEST_F(FakeServerTest, ListingFallsBackWithoutListStatus) {
  // The list lacks LIST-STATUS, so ListMailboxes(true) asks for status but falls back to a plain
  // LIST.
  ASSERT_NO_FATAL_FAILURE(Open("IMAP4rev1 UIDPLUS NOTIFY QRESYNC"));
  auto listed =
      std::async(std::launch::async, [&] { return client_->ListMailboxes(scope_, true); });
  std::string tag = Expect("LIST \"\" \"*\"");
  server_.Send("* LIST () \"/\" INBOX\r\n* LIST (\\Noselect) \"/\" Archive\r\n" + tag + " OK\r\n");
  auto r = listed.get();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].Name, "Archive");
  // No entry carries status, and the \Noselect Archive is still listed.
  EXPECT_FALSE((*r)[0].Status);
  EXPECT_TRUE(logs_.Has("DBG Server does not support LIST-STATUS, listing without status"));
}

TEST_F(FakeServerTest, ListingWithStatus) {
  ASSERT_NO_FATAL_FAILURE(Open("IMAP4rev1 UIDPLUS NOTIFY QRESYNC LIST-STATUS"));
  auto listed =
      std::async(std::launch::async, [&] { return client_->ListMailboxes(scope_, true); });
  // With LIST-STATUS the status items are requested in the same LIST command.
  std::string tag = Expect("LIST \"\" \"*\" RETURN (STATUS (UIDVALIDITY HIGHESTMODSEQ))");
  // A name that decodes only in a form that encodes back differently (here
  // to "INBOX" and "x/y") is left out, with its STATUS; the others go on.
  server_.Send(
      "* LIST () \"/\" INBOX\r\n* STATUS INBOX (UIDVALIDITY 5 HIGHESTMODSEQ 9)\r\n"
      "* LIST () \"/\" &AEkATgBCAE8AWA-\r\n* STATUS &AEkATgBCAE8AWA- (UIDVALIDITY 7)\r\n"
      "* LIST (\\Noselect) \"/\" Archive\r\n"
      "* LIST () \"/\" x&AC8-y\r\n"
      "* LIST () \"/\" Archive/2024\r\n* STATUS Archive/2024 (UIDVALIDITY 6)\r\n" +
      tag + " OK\r\n");
  auto r = listed.get();
  ASSERT_TRUE(r.has_value());
  // Five LIST lines leave three entries, because the two names the comment above describes are
  // dropped.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Name, "INBOX");
  EXPECT_EQ((*r)[0].Status, (MailboxStatus{5, 9}));
  EXPECT_EQ((*r)[1].Name, "Archive");
  // Archive got no STATUS line, so its Status is empty.
  EXPECT_FALSE((*r)[1].Status);
  EXPECT_EQ((*r)[2].Name, "Archive/2024");
  // Archive/2024's STATUS lacks HIGHESTMODSEQ, so that field is 0.
  EXPECT_EQ((*r)[2].Status, (MailboxStatus{6, 0}));
  EXPECT_TRUE(logs_.Has("DBG Discovered mailboxes count=3"));
  // Each skipped name logs one warning, and the warning carries the raw name.
  EXPECT_EQ(logs_.Count("WRN Skipping mailbox whose name cannot be decoded"), 2);
  EXPECT_TRUE(logs_.Contains("mailbox=x&AC8-y"));
}

TEST_F(FakeServerTest, AppendForms) {
  ASSERT_NO_FATAL_FAILURE(Open("IMAP4rev1 UIDPLUS NOTIFY QRESYNC"));

  // Refused before the literal: the failure, and the connection goes on.
  auto refused = std::async(std::launch::async, [&] {
    // "a\nb\n" is 4 bytes and becomes 6 once each bare LF gets a CR. That gives the {6} literal
    // and the sizes in the warning.
    return client_->AppendMessage(scope_, "INBOX", {"\\Seen", "\\Flagged"}, "a\nb\n");
  });
  std::string tag = Expect("APPEND INBOX (\\Seen \\Flagged) {6}");
  // A tagged NO comes back before any "+" continuation, so the client never writes the literal and
  // reports the refusal with the "failed to write message" prefix.
  server_.Send(tag + " NO [OVERQUOTA] Quota exceeded\r\n");
  auto r = refused.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to write message: NO [OVERQUOTA] Quota exceeded");
  EXPECT_TRUE(
      logs_.Has("WRN Normalized line endings mailbox=INBOX original_size=4 normalized_size=6"));

  // No flags: no flag list; a reply without APPENDUID gives 0.
  auto appended = std::async(std::launch::async,
                             [&] { return client_->AppendMessage(scope_, "Sent", {}, "x\r\n"); });
  // With no flags, no flag list is sent. The body is already CRLF, so its literal is 3 bytes.
  tag = Expect("APPEND Sent {3}");
  // The "+" continuation lets the client send the literal. The server then reads exactly 3 bytes
  // and the empty line that ends the command.
  server_.Send("+ OK\r\n");
  std::string body, end;
  ASSERT_TRUE(server_.ReadBytes(3, &body));
  EXPECT_EQ(body, "x\r\n");
  ASSERT_TRUE(server_.ReadLine(&end));
  EXPECT_EQ(end, "");
  server_.Send(tag + " OK appended\r\n");
  r = appended.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // A reply without APPENDUID gives UID 0, which is logged with uidvalidity 0.
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(logs_.Has("DBG messages appended uids=[0] uidvalidity=0"));

  // A refusal after the literal.
  auto full = std::async(std::launch::async,
                         [&] { return client_->AppendMessage(scope_, "Nowhere", {}, "y"); });
  tag = Expect("APPEND Nowhere {1}");
  server_.Send("+ OK\r\n");
  ASSERT_TRUE(server_.ReadBytes(1, &body));
  ASSERT_TRUE(server_.ReadLine(&end));
  // A refusal after the literal gets the "append failed" prefix, which sets it apart from a
  // refusal before the literal.
  server_.Send(tag + " NO [TRYCREATE] Mailbox doesn't exist\r\n");
  r = full.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "append failed: NO [TRYCREATE] Mailbox doesn't exist");
}

// Several messages in one APPEND, each literal announced after the one
// before, and the UIDs of APPENDUID's set in their order; a set that names
// fewer UIDs than messages were sent names none.
TEST_F(FakeServerTest, MultiAppend) {
  // MULTIAPPEND is advertised, so CanAppendMany is true and AppendMessages sends one command.
  ASSERT_NO_FATAL_FAILURE(Open("IMAP4rev1 UIDPLUS NOTIFY QRESYNC MULTIAPPEND"));
  EXPECT_TRUE(client_->CanAppendMany());
  // "7:8,3" yields 7, 8 and 3 in message order. "7" names one UID for three messages, so every UID
  // comes back as 0.
  for (const char* uidset : {"7:8,3", "7"}) {
    SCOPED_TRACE(uidset);
    auto appended = std::async(std::launch::async, [&] {
      std::vector<imap::Client::Appended> m;
      m.push_back({{"\\Seen"}, "a\r\n"});
      // "bc\n" is normalised to "bc\r\n", hence the {4} literal.
      m.push_back({{}, "bc\n"});
      m.push_back({{"\\Flagged"}, "d\r\n"});
      return client_->AppendMessages(scope_, "INBOX", std::move(m));
    });
    // Only the first message's flags and size appear on the command line.
    std::string tag = Expect("APPEND INBOX (\\Seen) {3}");
    std::string body, line;
    server_.Send("+ OK\r\n");
    ASSERT_TRUE(server_.ReadBytes(3, &body));
    EXPECT_EQ(body, "a\r\n");
    ASSERT_TRUE(server_.ReadLine(&line));
    // Each later message is announced on the same command line after the previous literal: a
    // space, its flag list if it has one, and its size. The client then waits for another
    // continuation.
    EXPECT_EQ(line, " {4}");
    server_.Send("+ OK\r\n");
    ASSERT_TRUE(server_.ReadBytes(4, &body));
    EXPECT_EQ(body, "bc\r\n");
    ASSERT_TRUE(server_.ReadLine(&line));
    EXPECT_EQ(line, " (\\Flagged) {3}");
    server_.Send("+ OK\r\n");
    ASSERT_TRUE(server_.ReadBytes(3, &body));
    ASSERT_TRUE(server_.ReadLine(&line));
    // An empty line after the last literal ends the command.
    EXPECT_EQ(line, "");
    server_.Send(tag + " OK [APPENDUID 5 " + uidset + "] appended\r\n");
    auto r = appended.get();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, std::string(uidset) == "7" ? (std::vector<UID>{0, 0, 0})
                                              : (std::vector<UID>{7, 8, 3}));
  }

  // The server refuses the second message: none of them is appended.
  auto refused = std::async(std::launch::async, [&] {
    std::vector<imap::Client::Appended> m;
    m.push_back({{}, "a\r\n"});
    m.push_back({{}, "b\r\n"});
    return client_->AppendMessages(scope_, "INBOX", std::move(m));
  });
  std::string tag = Expect("APPEND INBOX {3}");
  std::string body, line;
  server_.Send("+ OK\r\n");
  ASSERT_TRUE(server_.ReadBytes(3, &body));
  ASSERT_TRUE(server_.ReadLine(&line));
  EXPECT_EQ(line, " {3}");
  // The NO comes after the second message is announced but before its continuation, so the whole
  // command is refused.
  server_.Send(tag + " NO [LIMIT] Too many messages\r\n");
  auto r = refused.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to write message: NO [LIMIT] Too many messages");
  // IsRefusal tells this server refusal apart from a transport failure.
  EXPECT_TRUE(imap::IsRefusal(r.error()));
}

// A server may split the data of one message over several FETCH responses:
// The changes of a mailbox the connection selected before, asked without a
// SELECT: the view brought up to date (NOOP), the state (STATUS), then the
// changed messages with the UIDs expunged since (VANISHED). A selection
// older than the limit, or of another mailbox, is not offered at all.
TEST_F(FakeServerTest, ChangesOfTheKeptSelection) {
  // Selected offers a kept selection only for the same mailbox name selected within the given age.
  // Before any SELECT, for another name, or with an age of zero, it gives nullptr.
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(client_->Selected("INBOX", std::chrono::hours(1)), nullptr);
  ASSERT_TRUE(Select("INBOX"));
  EXPECT_EQ(client_->Selected("Other", std::chrono::hours(1)), nullptr);
  EXPECT_EQ(client_->Selected("INBOX", std::chrono::nanoseconds(0)), nullptr);
  auto kept = client_->Selected("INBOX", std::chrono::hours(1));
  ASSERT_NE(kept, nullptr);

  // ChangesSince(40) sends three commands in a fixed order, each awaited before the next: NOOP,
  // then STATUS, then UID FETCH with CHANGEDSINCE and VANISHED.
  auto changes = std::async(std::launch::async, [&] { return kept->ChangesSince(scope_, 40); });
  std::string tag = Expect("NOOP");
  server_.Send("* 9 EXISTS\r\n" + tag + " OK\r\n");
  tag = Expect("STATUS INBOX (UIDVALIDITY HIGHESTMODSEQ MESSAGES)");
  server_.Send("* STATUS INBOX (UIDVALIDITY 7 HIGHESTMODSEQ 52 MESSAGES 9)\r\n" + tag +
               " OK\r\n");
  // The VANISHED modifier asks the server to report expunged UIDs along with the changed messages.
  tag = Expect("UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 40 VANISHED)");
  server_.Send("* VANISHED (EARLIER) 3:4,11\r\n"
               "* 8 FETCH (UID 20 FLAGS (\\Seen) MODSEQ (51))\r\n" +
               tag + " OK\r\n");
  auto got = changes.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->state.UIDValidity, 7u);
  EXPECT_EQ(got->state.HighestModSeq, 52u);
  EXPECT_EQ(got->state.Exists, 9u);
  // The set "3:4,11" expands to 3, 4 and 11.
  EXPECT_EQ(got->state.VanishedUIDs, (std::vector<UID>{3, 4, 11}));
  ASSERT_EQ(got->changed.size(), 1u);
  EXPECT_EQ(got->changed.at(20).Flags, (flags::FlagList{"\\Seen"}));
}

// A server may split the data of one message over several FETCH responses:
// a listing merges them, and a UID is listed whatever items each response
// carried.
TEST_F(FakeServerTest, ListingMergesSplitFetchResponses) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto handle = Select("INBOX");
  ASSERT_TRUE(handle);
  auto listed = std::async(std::launch::async, [&] { return handle->ListMessages(scope_); });
  std::string tag = Expect("UID FETCH 1:* (UID FLAGS)");
  // UID 4's first response carries only UID, and its second adds flags. UID 6's second response
  // carries only MODSEQ. UID 8's items come in any order, with UID not first.
  server_.Send(
      "* 1 FETCH (UID 4)\r\n"
      "* 1 FETCH (UID 4 FLAGS (\\Seen))\r\n"
      "* 2 FETCH (UID 6 FLAGS (\\Flagged) MODSEQ (9))\r\n"
      "* 2 FETCH (UID 6 MODSEQ (10))\r\n"
      "* 3 FETCH (MODSEQ (10) UID 8)\r\n"
      "* 3 FETCH (FLAGS (\\Draft) UID 8)\r\n" +
      tag + " OK\r\n");
  auto table = listed.get();
  ASSERT_THAT(table, IsOk());
  ASSERT_EQ(table->size(), 3u);
  EXPECT_THAT(table->at(4).Flags, ElementsAre("\\Seen"));
  // A later response without FLAGS keeps the flags an earlier response gave.
  EXPECT_THAT(table->at(6).Flags, ElementsAre("\\Flagged"));
  EXPECT_THAT(table->at(8).Flags, ElementsAre("\\Draft"));
}

// A UID for which no FLAGS came at all fails the listing: leaving it out would
// read as a deletion, listing it without flags as flags removed.
TEST_F(FakeServerTest, ListingFailsForAUidWithoutFlags) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto handle = Select("INBOX");
  ASSERT_TRUE(handle);
  auto listed =
      std::async(std::launch::async, [&] { return handle->FetchChangesSince(scope_, 5); });
  std::string tag = Expect("UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 5)");
  // UID 9 gets MODSEQ but never FLAGS, and that alone fails the whole call.
  server_.Send("* 1 FETCH (UID 4 FLAGS ())\r\n* 2 FETCH (UID 9 MODSEQ (7))\r\n" + tag + " OK\r\n");
  EXPECT_THAT(listed.get(),
              HasMessage("failed to collect message data: the server sent no FLAGS for UID 9"));
}

// The data of the fetched message may come in several responses too; a
// response that carries no body does not make a message.
TEST_F(FakeServerTest, FetchMessageMergesSplitResponses) {
  // Each case sends responses for UID 7 and expects either the flags of a found message or a
  // failure message.
  struct Case {
    std::string name;
    std::string responses;
    std::vector<std::string> flags;  // when found
    std::string failure;             // else
  } cases[] = {
      {"FlagsThenBody",
       "* 1 FETCH (UID 7 FLAGS (\\Seen))\r\n* 1 FETCH (UID 7 BODY[] {3}\r\nabc)\r\n",
       {"\\Seen"},
       ""},
      {"BodyThenFlags",
       "* 1 FETCH (UID 7 BODY[] {3}\r\nabc)\r\n* 1 FETCH (UID 7 FLAGS (\\Seen))\r\n",
       {"\\Seen"},
       ""},
      {"LaterFlagsWin",
       "* 1 FETCH (UID 7 FLAGS (\\Seen) BODY[] {3}\r\nabc)\r\n"
       "* 1 FETCH (UID 7 FLAGS (\\Seen \\Flagged))\r\n",
       {"\\Seen", "\\Flagged"},
       ""},
      {"FlagsOnly", "* 1 FETCH (UID 7 FLAGS (\\Seen))\r\n", {}, "message not found: 7"},
      {"BodyWithoutFlags",
       "* 1 FETCH (UID 7 BODY[] {3}\r\nabc)\r\n",
       {},
       "failed to collect message data: the server sent no FLAGS for UID 7"},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  auto handle = Select("INBOX");
  ASSERT_TRUE(handle);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetched = std::async(std::launch::async, [&] { return handle->FetchMessage(scope_, 7); });
    std::string tag = Expect("UID FETCH 7 (UID FLAGS BODY.PEEK[])");
    // The responses and the tagged OK go out in a single send.
    server_.Send(c.responses + tag + " OK\r\n");
    auto m = fetched.get();
    // Failure cases check only the message, and continue skips the checks for a found message.
    if (!c.failure.empty()) {
      EXPECT_THAT(m, HasMessage(c.failure));
      continue;
    }
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->UID, 7u);
    EXPECT_EQ(m->Body, "abc");
    EXPECT_EQ(m->Flags, c.flags);
  }
}

TEST_F(FakeServerTest, DroppedConnectionMidFetch) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto handle = Select("INBOX");
  ASSERT_TRUE(handle);
  auto listed = std::async(std::launch::async, [&] { return handle->ListMessages(scope_); });
  Expect("UID FETCH 1:* (UID FLAGS)");
  // The second response is cut off mid-word, so the stream ends inside a response.
  server_.Send("* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 2 FETCH (UID 2 FL");
  // The pause lets the partial data arrive before the close.
  std::this_thread::sleep_for(50ms);
  server_.CloseConnection();
  auto r = listed.get();
  ASSERT_FALSE(r.has_value());
  // rfind from position 0 returning 0 checks the prefix only, because the read error text after it
  // is not fixed.
  EXPECT_EQ(r.error().Message().rfind("failed to collect message data: read ", 0), 0u)
      << r.error().Message();
  // The stream ended mid-response, so the error is ErrUnexpectedEOF. Like other dropped
  // connections, it is retriable.
  EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF));
  EXPECT_TRUE(IsRetriableError(r.error()));
}

TEST_F(FakeServerTest, ByeMidFetchIsRetriable) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto handle = Select("INBOX");
  ASSERT_TRUE(handle);
  auto listed = std::async(std::launch::async, [&] { return handle->ListMessages(scope_); });
  Expect("UID FETCH 1:* (UID FLAGS)");
  // An untagged BYE during the fetch ends the listing with the same read-failure prefix as a
  // dropped connection.
  server_.Send("* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* BYE Server shutting down\r\n");
  auto r = listed.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, HasMessage(::testing::StartsWith("failed to collect message data: read ")));
  EXPECT_TRUE(IsRetriableError(r.error()));
}

TEST_F(FakeServerTest, StaleHandleStopsTheProgram) {
  // The threadsafe style re-runs the test in a child process up to the death statement. The child
  // builds its own connection instead of forking with the fixture's threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_NO_FATAL_FAILURE(Open());
  auto a = Select("A");
  ASSERT_TRUE(a);
  // The current handle passes the guard any number of times.
  for (int i = 0; i < 2; ++i) {
    auto listed = std::async(std::launch::async, [&] { return a->ListMessages(scope_); });
    std::string tag = Expect("UID FETCH 1:* (UID FLAGS)");
    server_.Send(tag + " OK\r\n");
    EXPECT_TRUE(listed.get().has_value());
  }
  auto b = Select("B");
  // Selecting B makes handle a stale. Using it aborts, and the message names both mailboxes.
  // Ignore discards the Error the call would return.
  EXPECT_DEATH(a->DeleteMessage(scope_, 1).Ignore(),
               "stale SelectedClient: mailbox \"B\" is selected, expected \"A\"");

  // A failed SELECT leaves no mailbox selected.
  auto failed = std::async(std::launch::async,
                           [&] { return client_->SelectMailbox(scope_, "C", std::nullopt); });
  std::string tag = Expect("SELECT C (CONDSTORE)");
  // Refused SELECT of C: the abort message below shows "" as the selected mailbox.
  server_.Send(tag + " NO [NONEXISTENT] Unknown mailbox\r\n");
  auto r = failed.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to select mailbox C: NO [NONEXISTENT] Unknown mailbox");
  EXPECT_DEATH((void)b->ListMessages(scope_),
               "stale SelectedClient: mailbox \"\" is selected, expected \"B\"");
}

TEST(IsRetriableErrorTest, ClassifiesFailures) {
  // Builds a NO StatusError that carries the given response code.
  auto reply = [](std::string code) {
    imapclient::StatusResponse st;
    st.kind = imapclient::StatusKind::kNo;
    imapclient::ResponseCode c;
    c.name = std::move(code);
    st.code = c;
    st.text = "x";
    return MakeError<imapclient::StatusError>(st);
  };
  struct Case {
    std::string name;
    Error err;
    bool retriable;
  } cases[] = {
      {"None", Error(), false},
      {"NetError", MakeNetError("read", "h:1", conc::ErrCanceled), true},
      {"Eof", Wrap(ErrEOF, "x"), true},
      {"UnexpectedEof", ErrUnexpectedEOF, true},
      {"ConnReset", Wrap(Errno(ECONNRESET), "listener"), true},
      {"ConnAborted", Errno(ECONNABORTED), true},
      {"Pipe", Errno(EPIPE), true},
      {"TimedOut", Wrap(Errno(ETIMEDOUT), "no reply to NOOP after 30s"), true},
      {"Canceled", Wrap(conc::ErrCanceled, "x"), false},
      {"Deadline", conc::ErrDeadlineExceeded, false},
      {"ClosedText", NewError("read: use of closed network connection"), true},
      {"Unavailable", Wrap(reply("UNAVAILABLE"), "fetch failed"), true},
      {"UnavailableLowerCase", reply("unavailable"), false},
      {"OtherCode", reply("ALREADYEXISTS"), false},
      {"Other", NewError("server does not support required capability: NOTIFY"), false},
      {"OtherErrno", Errno(ENOENT), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRetriableError(c.err), c.retriable) << c.name;
}

// Every LF not already preceded by CR gets one, and a lone CR is left alone. For example, "\n\r"
// becomes "\r\n\r" and "\r\r\n" is unchanged.
TEST(NormalizeCRLFTest, InsertsCarriageReturnsBeforeBareLineFeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\r\nb"},   {"\n", "\r\n"}, {"a\r\nb\n", "a\r\nb\r\n"}, {"\n\r", "\r\n\r"},
      {"\r\r\n", "\r\r\n"}, {"", ""},       {"\n\n", "\r\n\r\n"},       {"a\rb", "a\rb"},
  };
  for (const auto& [in, want] : cases) {
    // PrintToString shows the control characters escaped in the failure output.
    EXPECT_EQ(NormalizeCRLF(in), want) << ::testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace vellmoor::imap::testing
