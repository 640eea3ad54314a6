// IMAP access: one connection of an account and the operations the program
// performs on it.
//
// A Client is made only by Connect, which dials (TLS or plain), logs in when
// a user name is given, refuses servers without UIDPLUS, NOTIFY, CONDSTORE and
// QRESYNC, and enables QRESYNC. It is shared by every task that uses the
// connection (std::shared_ptr); commands from many threads run concurrently
// over it, the IMAP client library routing each reply to its command. Only
// Connect and the NOOP probe watch a cancellation scope: every other
// operation runs until the server replies or the connection closes, so an
// owner that must stop work in progress closes the connection.
//
// SelectMailbox returns a SelectedClient (in a SelectedMailbox), the handle
// for message operations on the selected mailbox. A handle is valid until the next SELECT on its
// connection; using it afterwards is a programming error that stops the
// program ("stale SelectedClient: ...").
//
// Every failure keeps its cause, so IsRetriableError and callers can test its
// kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "lib/imapclient/client.h"
#include "lib/log/log.h"
#include "src/flags/flags.h"
#include "src/flags/uid.h"

namespace vellmoor::imap {

// UIDVALIDITY and HIGHESTMODSEQ of a mailbox; a value not reported is 0.
struct MailboxStatus {
  std::uint32_t UIDValidity = 0;
  std::uint64_t HighestModSeq = 0;

  bool operator==(const MailboxStatus&) const = default;
};

// One mailbox of a listing: its name, when the listing asked for it and the
// server sent it, its status, and whether it can be selected (Selectable).
struct ListedMailbox {
  std::string Name;
  std::optional<MailboxStatus> Status;
  bool Selectable = true;
};

// Whether a mailbox listed with `attributes` (LIST's mailbox attributes, as
// sent) can be selected: it has neither \Noselect nor \NonExistent, in any
// letter case.
bool Selectable(const std::vector<std::string>& attributes);

// The outcome of a successful SELECT.
struct SelectResult {
  std::uint32_t UIDValidity = 0;    // 0 when the server reported none
  std::uint64_t HighestModSeq = 0;  // 0 when the server reported none (NOMODSEQ)
  // The server answered NOMODSEQ: the mailbox keeps no modification
  // sequences (a server with its indexes in memory, say), so it refuses to
  // fetch MODSEQ and to store on condition (UNCHANGEDSINCE) there.
  bool NoModSeq = false;
  // The UIDs reported vanished by a QRESYNC select, ascending.
  std::vector<UID> VanishedUIDs;
  // The number of messages in the mailbox (EXISTS).
  std::uint32_t Exists = 0;
};

// The last known state of a mailbox, for a QRESYNC select: its UIDVALIDITY
// and HIGHESTMODSEQ.
using QResyncParams = imapclient::QResyncParams;

// A server message: its UID and its system flags (\Seen, \Answered,
// \Flagged, \Deleted, \Draft) in the server's order, repetitions kept.
struct Message {
  vellmoor::UID UID = 0;
  flags::FlagList Flags;
  // RFC822.SIZE: the message's size in bytes, with CRLF line endings; only
  // where it was asked for (FetchSizesSince) and the server sent it.
  std::optional<std::uint32_t> Size;
  // MODSEQ: the message's modification sequence; only where it was asked for
  // (FetchFlags) and the server sent it. A mailbox whose SELECT answered
  // NOMODSEQ keeps none at all, not even 0: the server refuses to fetch MODSEQ
  // and to store on condition (UNCHANGEDSINCE) there, so it is not asked for.
  // Absent, a change of the message cannot be told from its modification
  // sequence, and a STORE can only be unconditional.
  std::optional<std::uint64_t> ModSeq;
};

// A message with its whole content exactly as the server sent it; no Body
// when the reply carried no whole-message section (NIL, or only a header, a
// part or a slice of the message).
struct MessageWithBody : Message {
  std::optional<std::string> Body;
};

// The failure of a fetch of one UID that returned nothing.
inline const Error ErrMessageNotFound = Sentinel("message not found");

// The failure of an operation on one message given UID 0, which no message
// has (AppendMessage returns 0 when the server did not say which UID it gave).
inline const Error ErrInvalidUID = Sentinel("UID 0 names no message");

// Limits that tests shorten; the defaults are the production values.
struct Options {
  // Time limits of the connection (dial, greeting, responses, literals, the
  // server's silence while a command waits for its reply, the capability
  // query) and the caps on what one command gathers. Its `handler`
  // is replaced by Connect's argument, its `max_vanished` by the one below.
  imapclient::Options library;
  // How long the NOOP probe waits for its reply.
  std::chrono::nanoseconds noop_timeout = std::chrono::seconds(30);
  // The most UIDs a SELECT accepts in the VANISHED data of a QRESYNC select;
  // more fail it ("failed to select mailbox %s: %w").
  std::size_t max_vanished = 16u << 20;
};

class SelectedClient;

// A successful SELECT: the handle for message operations on the mailbox, and
// what the server reported.
struct SelectedMailbox {
  std::shared_ptr<SelectedClient> Handle;
  SelectResult Result;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Use Connect.
  Client(std::unique_ptr<imapclient::Client> client, log::Logger logger, Options options);

  // Closes the connection and waits until its reader has ended; afterwards no
  // handler callback runs. Operations in flight fail with connection
  // failures. Harmless when repeated; may be called from any thread.
  void Close();

  // Closed once the connection has ended: the peer closed, the network
  // failed, a time limit passed, or Close() was called; signalled before any
  // operation fails because of it.
  conc::Chan<conc::Unit> Closed() const;

  // Sends NOOP and waits for its reply, at most Options::noop_timeout.
  // Failures: the reply's (NO, BAD, connection failure) unchanged; the scope's
  // failure when it ends first (the connection stays open); after the time
  // limit the connection is closed and the failure is "no reply to NOOP after
  // 30s: operation timed out" (ETIMEDOUT).
  Error Noop(const conc::Scope& scope);

  // Selects `mailbox` read-write, with QRESYNC when `qresync` is given, else
  // with CONDSTORE. Success makes `mailbox` the connection's selected mailbox
  // and every earlier handle stale; failure ("failed to select mailbox %s:
  // %w", also around "the server reported no UIDVALIDITY" for a reply
  // without one, or with 0) leaves no mailbox selected.
  Result<SelectedMailbox> SelectMailbox(const conc::Scope& scope, std::string_view mailbox,
                                        std::optional<QResyncParams> qresync);

  // The handle of the connection's selected mailbox when that is `mailbox`,
  // selected by a SELECT less than `max_age` ago; null otherwise. Sends
  // nothing.
  std::shared_ptr<SelectedClient> Selected(std::string_view mailbox,
                                           std::chrono::nanoseconds max_age);

  // Lists every mailbox (LIST "" "*") in the server's order; with
  // `with_status`, and when the server has LIST-STATUS, each with its
  // UIDVALIDITY and HIGHESTMODSEQ where the server sent them, and each marked
  // as the server's attributes say it can be selected. A mailbox whose
  // name does not decode (not canonical modified UTF-7, or a control
  // character in it) is left out with a WARN line "Skipping mailbox whose
  // name cannot be decoded" naming its wire form: any other name would be
  // another mailbox. Failure: "list failed: %w" (also when the listing passes
  // the library's limits, Options::library.max_list_*).
  Result<std::vector<ListedMailbox>> ListMailboxes(const conc::Scope& scope, bool with_status);

  // The UIDVALIDITY, HIGHESTMODSEQ, MESSAGES and UIDNEXT of `mailbox`
  // (STATUS), as the server reported them; an item it left out is absent.
  // Needs no selected mailbox and changes none. Failure: "status failed: %w".
  Result<imapclient::StatusData> Status(const conc::Scope& scope, std::string_view mailbox);

  // Creates `mailbox`. Failure: "failed to create mailbox: %w". The selected
  // mailbox is not affected.
  Error CreateMailbox(const conc::Scope& scope, std::string_view mailbox);

  // Sends a NOTIFY request (NOTIFY NONE for options without groups) and waits
  // for its reply; its success is logged at `level` ("NOTIFY enabled", or
  // "NOTIFY disabled"), lower for a request repeated periodically. Failures:
  // "failed to start NOTIFY: %w" when the request could not be encoded or
  // written; "NOTIFY command failed: %w" when it was refused or the
  // connection failed.
  Result<imapclient::Command> InitNotify(const imapclient::NotifyOptions& options,
                                         log::Level level = log::Level::kInfo);

  // Appends `message` to `mailbox` with `flags` (none: no flag list), its
  // line endings made CRLF first. Returns the UID from the reply's APPENDUID,
  // or 0 when the reply had none: the message was stored, but under a UID
  // that only a later listing can tell, and 0 must not be passed to the
  // operations on one message (they refuse it). Failures: "failed to write
  // message: %w" (the literal was refused or could not be written), "failed
  // to finalise message append: %w", "append failed: %w". Needs no selected
  // mailbox.
  Result<vellmoor::UID> AppendMessage(const conc::Scope& scope, std::string_view mailbox,
                                      const flags::FlagList& flags, std::string message);

  // One message of AppendMessages.
  struct Appended {
    flags::FlagList Flags;
    std::string Message;
  };
  // Whether the server appends several messages in one command (MULTIAPPEND).
  bool CanAppendMany();
  // Appends `messages` to `mailbox` in one command (each as AppendMessage
  // sends it): all of them, or none when the server refuses. Returns one UID
  // per message in their order, from the reply's APPENDUID; all 0 when the
  // reply named none, or not as many as were sent. More than one message
  // needs CanAppendMany(). Fails as AppendMessage does.
  Result<std::vector<vellmoor::UID>> AppendMessages(const conc::Scope& scope,
                                                    std::string_view mailbox,
                                                    std::vector<Appended> messages);

 private:
  friend class SelectedClient;

  // `mod_seqs`: whether the mailbox keeps modification sequences.
  void setSelected(std::string mailbox, bool mod_seqs = true);
  std::string selectedMailbox() const;

  const std::unique_ptr<imapclient::Client> client_;
  const log::Logger logger_;
  const Options options_;
  mutable Mutex mu_;
  std::string selected_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point selected_at_ GUARDED_BY(mu_);
  bool selected_mod_seqs_ GUARDED_BY(mu_) = true;
};

// Opens a connection to `server` ("host:port"): TLS from the first byte when
// `use_tls`, else plain TCP; LOGIN when `username` is not empty; the
// capability check; ENABLE QRESYNC. `handler` receives the unsolicited LIST,
// STATUS and NOTIFICATIONOVERFLOW data on the connection's reader thread;
// without one such data is dropped. The end of `scope` ends the dial and
// every wait for a reply while Connect runs (only a name look-up runs to its
// end); the connection it returns no longer watches the scope.
// Failures: "failed to connect: %w", "login failed: %w", "server does not
// support required capability: %s", "failed to enable QRESYNC: %w"; the
// scope's failure, unwrapped, once it has ended; after a successful dial the
// connection is closed before any failure is returned.
Result<std::shared_ptr<Client>> Connect(const conc::Scope& scope, std::string_view server,
                                        std::string_view username, std::string_view password,
                                        bool use_tls,
                                        std::optional<imapclient::UnilateralDataHandler> handler,
                                        log::Logger logger, const Options& options = {});

// The handle for message operations on the mailbox selected on a connection.
// Shared by every task working on that mailbox over that connection. Every
// operation first checks that the mailbox is still the connection's selected
// one and stops the program otherwise.
class SelectedClient {
 public:
  // `mod_seqs`: whether the mailbox keeps modification sequences (its SELECT
  // did not answer NOMODSEQ).
  SelectedClient(std::shared_ptr<Client> client, std::string mailbox, bool mod_seqs = true)
      : client_(std::move(client)), mailbox_(std::move(mailbox)), mod_seqs_(mod_seqs) {}

  const std::string& mailbox() const { return mailbox_; }
  // Whether the mailbox keeps modification sequences.
  bool ModSeqs() const { return mod_seqs_; }

  // UID and system flags of every message. A server may split one message's
  // data over several FETCH responses, and flag updates may come meanwhile:
  // every UID that comes is listed, with the FLAGS of the last response that
  // carried them. Failures: "failed to collect message data: %w" (the
  // connection failed while results came, or a UID came without any FLAGS:
  // "the server sent no FLAGS for UID %d"), "fetch failed: %w".
  Result<std::map<vellmoor::UID, Message>> ListMessages(const conc::Scope& scope);

  // Like ListMessages, for the messages changed since `mod_seq` (CHANGEDSINCE);
  // 0 lists every message.
  Result<std::map<vellmoor::UID, Message>> FetchChangesSince(const conc::Scope& scope,
                                                             std::uint64_t mod_seq);

  // Like FetchChangesSince, for the messages among `uids` only (an empty list
  // fetches nothing). UID 0 fails as FetchMessage does.
  Result<std::map<vellmoor::UID, Message>> FetchChangesSince(
      const conc::Scope& scope, std::uint64_t mod_seq, const std::vector<vellmoor::UID>& uids);

  // Like the two FetchChangesSince, with each message's size (Message::Size)
  // where the server sent it.
  Result<std::map<vellmoor::UID, Message>> FetchSizesSince(const conc::Scope& scope,
                                                           std::uint64_t mod_seq);
  Result<std::map<vellmoor::UID, Message>> FetchSizesSince(const conc::Scope& scope,
                                                           std::uint64_t mod_seq,
                                                           const std::vector<vellmoor::UID>& uids);

  // What changed in the mailbox since `mod_seq`, without selecting it again.
  struct Changes {
    // The mailbox's UIDVALIDITY, HIGHESTMODSEQ and number of messages now,
    // and the UIDs expunged since `mod_seq` (VanishedUIDs, ascending).
    SelectResult state;
    // UID and flags of every message changed since `mod_seq`.
    std::map<vellmoor::UID, Message> changed;
  };
  // Lets the connection's view of the mailbox catch up (NOOP), asks its state
  // (STATUS), then fetches what changed since `mod_seq` with the UIDs
  // expunged since (UID FETCH 1:* (FLAGS) (CHANGEDSINCE mod_seq VANISHED)):
  // every change up to the returned HIGHESTMODSEQ is among them. Needs
  // QRESYNC. Failures: "noop failed: %w", "status failed: %w", and those of
  // FetchChangesSince.
  Result<Changes> ChangesSince(const conc::Scope& scope, std::uint64_t mod_seq);

  // The whole message `uid` without setting \Seen: the first whole-message
  // section (BODY[] or RFC822, without an origin) and the last FLAGS of the
  // responses for it, however the server split them.
  // Failures: "message not found: <uid>" (is ErrMessageNotFound) when no body
  // section came (nothing, or only flag updates),
  // "fetch failed: %w" (also around ErrInvalidUID for UID 0, when nothing is
  // sent), "failed to collect message data: %w" (also when a body came but no
  // FLAGS).
  Result<MessageWithBody> FetchMessage(const conc::Scope& scope, vellmoor::UID uid);

  // Adds then removes flags of `uid`; nothing is sent for empty lists, and no
  // removal after a failed addition. Failure: "store command failed: %w"
  // (also around ErrInvalidUID for UID 0, when nothing is sent).
  Error UpdateFlags(const conc::Scope& scope, vellmoor::UID uid, const flags::FlagList& add,
                    const flags::FlagList& remove);

  // The system flags of `uid` and, in a mailbox that keeps them (ModSeqs()),
  // its modification sequence (UID FETCH <uid> (UID FLAGS [MODSEQ])); nullopt
  // when the mailbox holds no message `uid`. ModSeq is absent where it was
  // not asked for or the server sent none. When flag updates come while it
  // runs, the flags and the MODSEQ are the last the server sent. UID 0 fails
  // as FetchMessage does. Other failures as those of FetchChangesSince.
  Result<std::optional<Message>> FetchFlags(const conc::Scope& scope, vellmoor::UID uid);

  // Marks `uid` \Deleted and expunges that UID alone (MarkDeleted, then
  // Expunge). Failures as theirs.
  Error DeleteMessage(const conc::Scope& scope, vellmoor::UID uid);

  // Marks `uid` \Deleted (UID STORE <uid> +FLAGS (\Deleted)); with
  // `unchanged_since`, only if the message has not changed since that
  // modification sequence (UID STORE <uid> (UNCHANGEDSINCE <n>) ...). True
  // once marked, also when there is no message `uid`; false when the server
  // reported the message modified since (the MODIFIED response code of the
  // STORE's reply, naming it): then nothing was marked. A mailbox without
  // modification sequences refuses the condition: pass none there. Failure:
  // "failed to mark message as deleted: %w" (also around ErrInvalidUID for
  // UID 0, when nothing is sent).
  Result<bool> MarkDeleted(const conc::Scope& scope, vellmoor::UID uid,
                           std::optional<std::uint64_t> unchanged_since = std::nullopt);

  // Expunges `uid` alone (UID EXPUNGE <uid>), when it is marked \Deleted;
  // no message `uid` is no failure. Failure: "expunge failed: %w" (also
  // around ErrInvalidUID for UID 0, when nothing is sent).
  Error Expunge(const conc::Scope& scope, vellmoor::UID uid);

 private:
  // Stops the program when another mailbox (or none) has been selected on the
  // connection since this handle was made.
  void ensureSelected() const;
  // fetchMessages for `uids` (none: nothing is fetched; UID 0 fails as
  // FetchMessage does).
  Result<std::map<vellmoor::UID, Message>> fetchSome(const std::vector<vellmoor::UID>& uids,
                                                     std::uint64_t changed_since, bool sizes);
  // The UIDs and flags of `uids` changed since `changed_since` (0: all).
  // `vanished`, when given, receives the UIDs of the VANISHED (EARLIER)
  // answer (the fetch then asks for it). `sizes`: RFC822.SIZE as well;
  // `mod_seqs`: MODSEQ as well.
  Result<std::map<vellmoor::UID, Message>> fetchMessages(
      const imapclient::UidSet& uids, std::uint64_t changed_since,
      std::vector<vellmoor::UID>* vanished = nullptr, bool sizes = false, bool mod_seqs = false);
  Error storeFlags(vellmoor::UID uid, bool add, const flags::FlagList& flags);

  const std::shared_ptr<Client> client_;
  const std::string mailbox_;
  const bool mod_seqs_;
};

// Whether `err` is a connection failure worth a reconnection: a network
// operation failure, end of file, ECONNRESET, ECONNABORTED, EPIPE, ETIMEDOUT,
// "use of closed network connection", or a NO/BAD reply with the response
// code UNAVAILABLE; never a scope's cancellation or deadline (unless carried
// inside a network failure).
bool IsRetriableError(const Error& err);

// Whether `err` holds the server's NO or BAD reply to a command: the server
// refused it, so the command changed nothing (unlike a connection failure,
// after which it may or may not have taken effect).
bool IsRefusal(const Error& err);

// `data` with a CR inserted before every LF not preceded by one; `data`
// itself (moved, not copied) when there is no such LF.
std::string NormalizeCRLF(std::string data);

}  // namespace vellmoor::imap
