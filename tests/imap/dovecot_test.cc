// IMAP access against a real Dovecot.
#include "tests/support/dovecot.h"

#include <cstdlib>

#include "lib/conc/chan.h"
#include "lib/conc/timer.h"
#include "tests/imap/fixture.h"

namespace vellmoor::imap::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using vellmoor::testing::Dovecot;
using vellmoor::testing::IsOk;

// Each test logs in as a new user taken in SetUp. The helpers record a test failure and return
// null or 0 instead of stopping, so callers assert on what they return.
class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override { user_ = Dovecot::Shared().NewUser(); }

  std::shared_ptr<Client> Open(
      std::optional<imapclient::UnilateralDataHandler> handler = std::nullopt) {
    // false goes with the plain address here, as true goes with TlsAddress in the TLS tests below.
    auto r = Connect(scope_, Dovecot::Shared().PlainAddress(), user_, Dovecot::Password(), false,
                     std::move(handler), logs_.logger());
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.has_value() ? *r : nullptr;
  }

  std::shared_ptr<SelectedClient> SelectInbox(Client& c, SelectResult* result = nullptr) {
    auto r = c.SelectMailbox(scope_, "INBOX", std::nullopt);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r.has_value()) return nullptr;
    // The select result is copied out only when the caller asks for it.
    if (result != nullptr) *result = r->Result;
    return r->Handle;
  }

  UID Append(Client& c, const std::string& mailbox, const std::string& message,
             const flags::FlagList& flags = {}) {
    auto r = c.AppendMessage(scope_, mailbox, flags, message);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // Yields 0 on failure, which tests rule out with ASSERT_NE(..., 0).
    return r.value_or(0);
  }

  conc::Scope scope_ = conc::Scope::Background();
  LogCapture logs_;
  std::string user_;
};

TEST_F(DovecotTest, ConnectsPlainAndWithTls) {
  Dovecot& dovecot = Dovecot::Shared();
  ASSERT_TRUE(Open());
  // Log lines read as level, message, then key=value pairs.
  const std::string login = "INF Logging in. username=" + user_;
  for (const std::string& line :
       {login, std::string("INF Logged in successfully."),
        std::string("INF Server capabilities verified "
                    "capabilities=\"[UIDPLUS NOTIFY CONDSTORE QRESYNC]\""),
        std::string("INF QRESYNC enabled")}) {
    EXPECT_TRUE(logs_.Has(line)) << line;
  }

  // Without the test CA the server's certificate is not trusted.
  const char* old_dir = std::getenv("SSL_CERT_DIR");
  // The value is copied because setenv may overwrite the storage that getenv returned.
  std::string saved_dir = old_dir ? old_dir : "";
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  // With both variables pointing nowhere, no CA is available to verify the server's certificate.
  auto untrusted = Connect(scope_, dovecot.TlsAddress(), user_, Dovecot::Password(), true,
                           std::nullopt, logs_.logger());
  // SSL_CERT_DIR is restored, or unset when it was absent before.
  if (old_dir) {
    ::setenv("SSL_CERT_DIR", saved_dir.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_DIR");
  }
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error().Message(), StartsWith("failed to connect: tls: certificate of "));
  // A certificate failure is expected not to be worth retrying.
  EXPECT_FALSE(IsRetriableError(untrusted.error()));

  // After TrustCA the same TLS connection succeeds.
  dovecot.TrustCA();
  auto tls = Connect(scope_, dovecot.TlsAddress(), user_, Dovecot::Password(), true, std::nullopt,
                     logs_.logger());
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  EXPECT_TRUE(logs_.Has("INF Connecting to IMAP server (with TLS) server=" + dovecot.TlsAddress()));
  auto listed = (*tls)->ListMailboxes(scope_, false);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->at(0).Name, "INBOX");
  (*tls)->Close();
  (*tls)->Close();

  // By IP address, the certificate is checked against its IP entries.
  auto by_ip = Connect(scope_, fmt::format("127.0.0.1:{}", dovecot.TlsPort()), user_,
                       Dovecot::Password(), true, std::nullopt, logs_.logger());
  ASSERT_TRUE(by_ip.has_value()) << by_ip.error().Message();
}

TEST_F(DovecotTest, RefusedLoginIsNotRetriable) {
  auto r = Connect(scope_, Dovecot::Shared().PlainAddress(), user_, "wrong", false, std::nullopt,
                   logs_.logger());
  ASSERT_FALSE(r.has_value());
  // The server's NO response and its code appear in the error text.
  EXPECT_THAT(r.error().Message(), StartsWith("login failed: NO [AUTHENTICATIONFAILED]"));
  EXPECT_FALSE(IsRetriableError(r.error()));
}

TEST_F(DovecotTest, QresyncSelectReportsMessagesExpungedElsewhere) {
  auto c = Open();
  ASSERT_TRUE(c);
  std::vector<UID> uids;
  for (int i = 0; i < 4; ++i) {
    uids.push_back(Append(*c, "INBOX", fmt::format("Subject: {}\r\n\r\nbody\r\n", i)));
  }
  // The UIDVALIDITY and HIGHESTMODSEQ recorded here are later passed back as QResyncParams.
  SelectResult first;
  ASSERT_TRUE(SelectInbox(*c, &first));
  EXPECT_NE(first.UIDValidity, 0u);
  EXPECT_NE(first.HighestModSeq, 0u);
  EXPECT_THAT(first.VanishedUIDs, IsEmpty());

  auto other = Open();
  ASSERT_TRUE(other);
  auto inbox = SelectInbox(*other);
  ASSERT_TRUE(inbox);
  // Mutating calls return an Error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(inbox->DeleteMessage(scope_, uids[1]));
  ASSERT_FALSE(inbox->DeleteMessage(scope_, uids[2]));

  auto again =
      c->SelectMailbox(scope_, "INBOX", QResyncParams{first.UIDValidity, first.HighestModSeq});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // Only the two UIDs deleted by the other connection are reported, in ascending order.
  EXPECT_THAT(again->Result.VanishedUIDs, ElementsAre(uids[1], uids[2]));
  EXPECT_GT(again->Result.HighestModSeq, first.HighestModSeq);
  EXPECT_TRUE(logs_.Has("DBG received VANISHED UIDs count=2"));
  auto left = again->Handle->ListMessages(scope_);
  ASSERT_TRUE(left.has_value());
  // Four appended minus two deleted leaves 2.
  EXPECT_EQ(left->size(), 2u);
}

TEST_F(DovecotTest, CreatesAndListsMailboxesWithStatus) {
  auto c = Open();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->CreateMailbox(scope_, "Entwürfe"));
  ASSERT_FALSE(c->CreateMailbox(scope_, "Archive/2024"));
  EXPECT_TRUE(logs_.Has("INF Mailbox created mailbox=Entwürfe"));
  Append(*c, "Archive/2024", "Subject: x\r\n\r\ny\r\n");

  auto inbox = SelectInbox(*c);
  ASSERT_TRUE(inbox);
  Error exists = c->CreateMailbox(scope_, "Entwürfe");
  // Creating an existing mailbox fails with the server's ALREADYEXISTS code in the message.
  EXPECT_THAT(exists.Message(), StartsWith("failed to create mailbox: NO [ALREADYEXISTS]"));
  // CREATE leaves the selection alone: the handle still works.
  EXPECT_TRUE(inbox->ListMessages(scope_).has_value());

  // With true, each listed mailbox also carries its status; the false listing below carries none.
  auto listed = c->ListMailboxes(scope_, true);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  std::map<std::string, std::optional<MailboxStatus>> by_name;
  for (const ListedMailbox& m : *listed) by_name[m.Name] = m.Status;
  ASSERT_TRUE(by_name.contains("INBOX"));
  ASSERT_TRUE(by_name.contains("Entwürfe"));
  ASSERT_TRUE(by_name.contains("Archive/2024"));
  // Archive/2024 received a message, so its status must show nonzero UIDVALIDITY and
  // HIGHESTMODSEQ.
  auto archive = by_name["Archive/2024"];
  ASSERT_TRUE(archive);
  EXPECT_NE(archive->UIDValidity, 0u);
  EXPECT_NE(archive->HighestModSeq, 0u);
  ASSERT_TRUE(by_name["Entwürfe"]);

  auto plain = c->ListMailboxes(scope_, false);
  ASSERT_TRUE(plain.has_value());
  // Asking for status must not change which mailboxes are listed.
  EXPECT_EQ(plain->size(), listed->size());
  for (const ListedMailbox& m : *plain) EXPECT_FALSE(m.Status) << m.Name;
}

TEST_F(DovecotTest, AppendsFetchesFlagsAndDeletes) {
  auto c = Open();
  ASSERT_TRUE(c);
  UID flagged = Append(*c, "INBOX", "Subject: a\n\nline one\nline two\n", {"\\Seen", "\\Flagged"});
  // "Subject: a\n\nline one\nline two\n" is 11+1+9+9=30 bytes. Its four LFs become CRLF, giving
  // 34.
  EXPECT_TRUE(
      logs_.Has("WRN Normalized line endings mailbox=INBOX original_size=30 normalized_size=34"));
  UID plain = Append(*c, "INBOX", "Subject: b\r\n\r\nbody\r\n");
  ASSERT_NE(flagged, 0u);
  // UIDs grow with each append.
  ASSERT_GT(plain, flagged);

  SelectResult selected;
  auto inbox = SelectInbox(*c, &selected);
  ASSERT_TRUE(inbox);
  auto m = inbox->FetchMessage(scope_, flagged);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->UID, flagged);
  // The body comes back as stored, with CRLF endings.
  EXPECT_EQ(m->Body, "Subject: a\r\n\r\nline one\r\nline two\r\n");
  EXPECT_THAT(m->Flags, UnorderedElementsAre("\\Seen", "\\Flagged"));
  auto unseen = inbox->FetchMessage(scope_, plain);
  ASSERT_TRUE(unseen.has_value());
  EXPECT_THAT(unseen->Flags, IsEmpty());

  // The third argument lists flags to add, the fourth flags to remove.
  ASSERT_FALSE(inbox->UpdateFlags(scope_, plain, {"\\Answered", "\\Draft"}, {}));
  ASSERT_FALSE(inbox->UpdateFlags(scope_, flagged, {}, {"\\Seen"}));
  // Both messages changed after the HIGHESTMODSEQ read at select, so both are reported. This fetch
  // leaves Size unset.
  auto changed = inbox->FetchChangesSince(scope_, selected.HighestModSeq);
  ASSERT_TRUE(changed.has_value());
  ASSERT_EQ(changed->size(), 2u);
  EXPECT_THAT(changed->at(plain).Flags, ElementsAre("\\Answered", "\\Draft"));
  EXPECT_THAT(changed->at(flagged).Flags, ElementsAre("\\Flagged"));
  EXPECT_EQ(changed->at(plain).Size, std::nullopt);
  // With their sizes (as stored, CRLF), for all or for some of them.
  auto sized = inbox->FetchSizesSince(scope_, selected.HighestModSeq);
  ASSERT_TRUE(sized.has_value()) << sized.error().Message();
  EXPECT_EQ(sized->at(flagged).Size, 34u);
  // "Subject: b\r\n\r\nbody\r\n" is 12+2+6=20 bytes.
  EXPECT_EQ(sized->at(plain).Size, 20u);
  // A mod-sequence of 0 with a UID list restricts the result to those UIDs.
  sized = inbox->FetchSizesSince(scope_, 0, {plain});
  ASSERT_TRUE(sized.has_value()) << sized.error().Message();
  ASSERT_EQ(sized->size(), 1u);
  EXPECT_EQ(sized->at(plain).Size, 20u);
  EXPECT_THAT(sized->at(plain).Flags, ElementsAre("\\Answered", "\\Draft"));
  // The body fetch peeked: \Seen was not set on the unseen message.
  auto all = inbox->ListMessages(scope_);
  ASSERT_TRUE(all.has_value());
  // The plain message still lacks \Seen after its body was fetched.
  EXPECT_THAT(all->at(plain).Flags, ElementsAre("\\Answered", "\\Draft"));

  ASSERT_FALSE(inbox->DeleteMessage(scope_, flagged));
  all = inbox->ListMessages(scope_);
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->contains(flagged));
  EXPECT_TRUE(all->contains(plain));
  auto gone = inbox->FetchMessage(scope_, flagged);
  ASSERT_FALSE(gone.has_value());
  // The error both matches ErrMessageNotFound and names the UID.
  EXPECT_TRUE(Is(gone.error(), ErrMessageNotFound));
  EXPECT_EQ(gone.error().Message(), fmt::format("message not found: {}", flagged));

  auto missing = c->SelectMailbox(scope_, "Nope", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), StartsWith("failed to select mailbox Nope: NO "));
  auto nowhere = c->AppendMessage(scope_, "Nope", {}, "x\r\n");
  ASSERT_FALSE(nowhere.has_value());
  // Appending to a missing mailbox fails with TRYCREATE.
  EXPECT_THAT(nowhere.error().Message(), StartsWith("append failed: NO [TRYCREATE]"));
}

// A deletion conditioned on the MODSEQ read with the flags does not take a
// message whose flags another client changed since.
TEST_F(DovecotTest, DeletionOnConditionSparesAMessageChangedElsewhere) {
  auto c = Open();
  ASSERT_TRUE(c);
  const UID uid = Append(*c, "INBOX", "Subject: a\r\n\r\nbody\r\n", {"\\Seen"});
  ASSERT_NE(uid, 0u);
  auto inbox = SelectInbox(*c);
  ASSERT_TRUE(inbox);
  auto before = inbox->FetchFlags(scope_, uid);
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  ASSERT_TRUE(*before);
  EXPECT_EQ((*before)->UID, uid);
  EXPECT_THAT((*before)->Flags, ElementsAre("\\Seen"));
  ASSERT_TRUE((*before)->ModSeq);
  // This MODSEQ goes stale once the other connection changes the flags below.
  const std::uint64_t stale_mod_seq = *(*before)->ModSeq;

  auto other = Open();
  ASSERT_TRUE(other);
  auto theirs = SelectInbox(*other);
  ASSERT_TRUE(theirs);
  ASSERT_FALSE(theirs->UpdateFlags(scope_, uid, {"\\Flagged"}, {}));

  // A failed condition shows up as false in the value, not as an error.
  auto stale = inbox->MarkDeleted(scope_, uid, stale_mod_seq);
  ASSERT_TRUE(stale.has_value()) << stale.error().Message();
  EXPECT_FALSE(*stale);
  // Neither marked \Deleted nor expunged: as the other client left it.
  auto seen_by_other = theirs->ListMessages(scope_);
  ASSERT_TRUE(seen_by_other.has_value());
  ASSERT_TRUE(seen_by_other->contains(uid));
  EXPECT_THAT(seen_by_other->at(uid).Flags, UnorderedElementsAre("\\Seen", "\\Flagged"));
  auto fresh = inbox->FetchFlags(scope_, uid);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  ASSERT_TRUE(*fresh && (*fresh)->ModSeq);
  EXPECT_THAT((*fresh)->Flags, UnorderedElementsAre("\\Seen", "\\Flagged"));
  EXPECT_GT(*(*fresh)->ModSeq, stale_mod_seq);

  // With the current MODSEQ the condition holds and the message is marked, then expunged by UID.
  auto marked = inbox->MarkDeleted(scope_, uid, *(*fresh)->ModSeq);
  ASSERT_TRUE(marked.has_value()) << marked.error().Message();
  EXPECT_TRUE(*marked);
  ASSERT_THAT(inbox->Expunge(scope_, uid), IsOk());
  // The other connection sees the expunge once it selects the mailbox again.
  theirs = SelectInbox(*other);
  ASSERT_TRUE(theirs);
  seen_by_other = theirs->ListMessages(scope_);
  ASSERT_TRUE(seen_by_other.has_value());
  EXPECT_FALSE(seen_by_other->contains(uid));

  // A message already gone: nothing to read, and nothing left to delete.
  auto gone = inbox->FetchFlags(scope_, uid);
  ASSERT_TRUE(gone.has_value()) << gone.error().Message();
  // A vanished message yields an empty optional rather than an error.
  EXPECT_FALSE(gone->has_value());
  auto again = inbox->MarkDeleted(scope_, uid, *(*fresh)->ModSeq);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // MarkDeleted on a message already gone reports true, and Expunge still succeeds, so repeating
  // the deletion does no harm.
  EXPECT_TRUE(*again);
  EXPECT_THAT(inbox->Expunge(scope_, uid), IsOk());
}

TEST_F(DovecotTest, NotifyDeliversStatusAndListToTheHandler) {
  conc::Chan<std::string> events(100);
  imapclient::UnilateralDataHandler handler;
  // Unsolicited LIST and STATUS data reach these callbacks. A mailbox without a name value shows
  // up as "?".
  handler.List = [&](const imapclient::ListData& l) {
    events.Send("LIST " + l.mailbox.value_or("?"));
  };
  handler.Status = [&](const imapclient::StatusData& s) {
    events.Send("STATUS " + s.mailbox.value_or("?"));
  };
  auto listener = Open(handler);
  ASSERT_TRUE(listener);
  imapclient::NotifyOptions options;
  // One NOTIFY group watches the personal mailboxes for new, expunged and reflagged messages and
  // for name changes.
  options.groups.push_back({imapclient::NotifyMailboxes::kPersonal,
                            {},
                            {"MessageNew", "MessageExpunge", "FlagChange", "MailboxName"}});
  auto notify = listener->InitNotify(options);
  ASSERT_TRUE(notify.has_value()) << notify.error().Message();
  EXPECT_TRUE(logs_.Has("DBG initializing NOTIFY items=1"));
  EXPECT_TRUE(logs_.Has("INF NOTIFY enabled"));

  // Waits for `want`, passing over other notifications (the server may report
  // its own creation of INBOX, say).
  auto wait_for = [&](const std::string& want) {
    // The deadline is made once, so the whole wait is bounded at 10 seconds however many other
    // events arrive.
    auto deadline = conc::After(10s);
    while (true) {
      std::string got;
      int i = conc::Select(
          conc::OnRecv(events, [&](std::optional<std::string> e) { got = e.value_or(""); }),
          conc::OnRecv(deadline));
      // Select returns the index of the case that fired; 1 is the deadline.
      if (i == 1) return false;
      if (got == want) return true;
    }
  };
  auto other = Open();
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->CreateMailbox(scope_, "Fresh"));
  // A mailbox created by another connection arrives here as LIST.
  EXPECT_TRUE(wait_for("LIST Fresh"));
  Append(*other, "Fresh", "Subject: n\r\n\r\nnew\r\n");
  // The append into Fresh arrives as STATUS.
  EXPECT_TRUE(wait_for("STATUS Fresh"));

  // On the listening connection, a listing's own LIST and STATUS replies
  // still go to the listing.
  auto listed = listener->ListMailboxes(scope_, true);
  ASSERT_TRUE(listed.has_value());
  // The user has just INBOX and Fresh.
  ASSERT_EQ(listed->size(), 2u);
  for (const ListedMailbox& m : *listed) EXPECT_TRUE(m.Status) << m.Name;
  listener->Close();
}

}  // namespace
}  // namespace vellmoor::imap::testing
