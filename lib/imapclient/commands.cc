// The command API of Client: how each command is encoded and what its handle
// returns.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lib/base/text.h"
#include "lib/imapclient/client.h"
#include "lib/imapclient/conn.h"
#include "lib/imapclient/errors.h"
#include "lib/imapclient/mailbox_name.h"

namespace vellmoor::imapclient {

using detail::Kind;
using detail::Pending;

namespace {

// A UID set as a command argument; an empty one cannot be sent, nor one that
// holds a value that is no UID (on the wire 0 could only be mistaken for
// another message).
void AddUidSet(EncodedCommand& cmd, const UidSet& uids) {
  // Errors are first-wins: once an argument has failed, later ones add nothing and keep the first
  // message. Conn::Send then completes the command with that error and writes nothing.
  if (cmd.err) return;
  if (uids.empty()) {
    cmd.err = NewError("empty UID set");
  } else if (!uids.Valid()) {
    // This picks which of the two reasons to report. For example, a set holding the range 0:5 gets
    // "UID 0 names no message". Any other invalid set gets the upper-bound message.
    bool zero = std::any_of(uids.ranges().begin(), uids.ranges().end(),
                            [](const UidRange& r) { return r.start == 0; });
    cmd.err = Errorf("invalid UID set {}: {}", uids.String(),
                     zero ? "UID 0 names no message" : "a UID is at most 4294967295");
  } else {
    cmd.Add(uids.String());
  }
}

// Joins the atoms with single spaces, so {"CONDSTORE", "QRESYNC"} becomes "CONDSTORE QRESYNC". An
// empty list adds nothing. At the first non-atom it records an error (unless one is already set)
// and stops, leaving earlier atoms in place, but the command is never sent.
void AddAtoms(EncodedCommand& cmd, const std::vector<std::string>& atoms, std::string_view what) {
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (!IsAtom(atoms[i])) {
      if (!cmd.err) cmd.err = Errorf("invalid {} {}", what, text::Quote(atoms[i]));
      return;
    }
    if (i > 0) cmd.Add(" ");
    cmd.Add(atoms[i]);
  }
}

// A LIST reference or pattern: the wire form of the name, always quoted.
void AddListMailbox(EncodedCommand& cmd, std::string_view name) {
  // An encoding failure is wrapped and recorded only if no earlier argument has failed. Nothing is
  // added for this argument.
  Result<std::string> wire = EncodeModifiedUTF7(name);
  if (!wire) {
    if (!cmd.err) cmd.err = Wrap(wire.error(), "invalid LIST argument");
    return;
  }
  cmd.AddString(*wire);
}

// Maps each group kind to its NOTIFY keyword. A value outside the enumerators falls through to the
// empty string.
std::string_view NotifyMailboxesName(NotifyMailboxes m) {
  switch (m) {
    case NotifyMailboxes::kSelected:
      return "SELECTED";
    case NotifyMailboxes::kSelectedDelayed:
      return "SELECTED-DELAYED";
    case NotifyMailboxes::kInboxes:
      return "INBOXES";
    case NotifyMailboxes::kPersonal:
      return "PERSONAL";
    case NotifyMailboxes::kSubscribed:
      return "SUBSCRIBED";
    case NotifyMailboxes::kSubtree:
      return "SUBTREE";
    case NotifyMailboxes::kMailboxes:
      return "MAILBOXES";
  }
  return "";
}

}  // namespace

// --- CapabilitySet -----------------------------------------------------

CapabilitySet::CapabilitySet(std::vector<std::string> names) : names_(std::move(names)) {
  // Only ASCII letters are upper-cased, so "imap4rev2" is stored as "IMAP4REV2". Has compares
  // exactly, so its argument must be given in upper case to match.
  for (std::string& n : names_) {
    for (char& c : n) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
}

bool CapabilitySet::Has(std::string_view name) const {
  auto listed = [&](std::string_view n) {
    return std::find(names_.begin(), names_.end(), n) != names_.end();
  };
  if (listed(name)) return true;
  // Some capabilities are implied by others: QRESYNC implies CONDSTORE; IMAP4REV2 implies UIDPLUS
  // and LIST-STATUS; IMAP4REV2 or LITERAL+ implies LITERAL-.
  if (name == "CONDSTORE") return listed("QRESYNC");
  if (name == "UIDPLUS" || name == "LIST-STATUS") return listed("IMAP4REV2");
  if (name == "LITERAL-") return listed("IMAP4REV2") || listed("LITERAL+");
  return false;
}

// --- Handles -----------------------------------------------------------

Error Command::Wait() const {
  // An empty handle reports an error instead of blocking for ever.
  if (!p_) return NewError("no command");
  // Blocks until Conn::CompleteLocked or FailEarly sets done, both of which notify cv under mu.
  MutexLock lk(p_->mu);
  while (!p_->done) p_->cv.Wait(p_->mu);
  return p_->err;
}

// The channel is closed at the same moment done is set. An empty handle yields a
// default-constructed channel.
conc::Chan<conc::Unit> Command::Done() const { return p_ ? p_->done_ch : conc::Chan<conc::Unit>(); }

// Holds the tagged status that OnTagged stores just before completing the command. It is default
// until then.
StatusResponse Command::Reply() const {
  MutexLock lk(p_->mu);
  return p_->reply;
}

// True once Conn::MarkSent has run, that is, after the whole command including its final CRLF was
// written.
bool Command::Sent() const {
  if (!p_) return false;
  MutexLock lk(p_->mu);
  return p_->sent;
}

// Blocks until OnFetch queues an item or the command ends. Items come out in the order they
// arrived.
Result<std::optional<FetchData>> FetchCommand::Next() const {
  MutexLock lk(p_->mu);
  while (p_->fetches.empty() && !p_->done) p_->cv.Wait(p_->mu);
  if (!p_->fetches.empty()) {
    // Swapped out rather than moved: g++ 12 sees a read of uninitialised
    // memory in the move of the deque's element that is not there.
    Result<std::optional<FetchData>> f(std::in_place, std::in_place);
    std::swap(**f, p_->fetches.front());
    p_->fetches.pop_front();
    return f;
  }
  // When the server answered NO or BAD, the stream just ends and Wait reports the status.
  // Connection or encoding errors are returned here instead.
  if (p_->err && As<StatusError>(p_->err) == nullptr) return Fail(p_->err);
  return std::nullopt;
}

Error FetchCommand::Wait() const {
  MutexLock lk(p_->mu);
  while (!p_->done) p_->cv.Wait(p_->mu);
  // Unread items are discarded, so call Next until it yields nullopt before Wait if the items are
  // needed.
  p_->fetches.clear();
  return p_->err;
}

// Filled by Dispatch from VANISHED (EARLIER) responses, only when the fetch asked for them.
UidSet FetchCommand::Vanished() const {
  MutexLock lk(p_->mu);
  return p_->vanished;
}

Result<SelectData> SelectCommand::Wait() const {
  MutexLock lk(p_->mu);
  while (!p_->done) p_->cv.Wait(p_->mu);
  // The select data is built from untagged responses while the command runs. It is reset by
  // FailEarly when too many vanished UIDs arrive.
  if (p_->err) return Fail(p_->err);
  return p_->select;
}

Result<std::vector<ListData>> ListCommand::Wait() const {
  MutexLock lk(p_->mu);
  while (!p_->done) p_->cv.Wait(p_->mu);
  if (p_->err) return Fail(p_->err);
  // The entries are moved out, so a second Wait returns an empty vector.
  return std::exchange(p_->lists, {});
}

Result<StatusData> StatusCommand::Wait() const {
  MutexLock lk(p_->mu);
  while (!p_->done) p_->cv.Wait(p_->mu);
  if (p_->err) return Fail(p_->err);
  // The mailbox fields were preset by Client::Status; OnStatus merges the items in as they arrive.
  return p_->status;
}

Result<std::vector<std::string>> EnableCommand::Wait() const {
  MutexLock lk(p_->mu);
  while (!p_->done) p_->cv.Wait(p_->mu);
  if (p_->err) return Fail(p_->err);
  // Accumulates the names from every ENABLED response that arrived while this was the oldest
  // ENABLE command.
  return p_->enabled;
}

// invited_ starts true for a non-synchronising literal, which needs no "+" from the server.
// holding_ means this object owns the lock on the connection's stream, as left by
// BeginLiteralCommand.
AppendCommand::AppendCommand(std::shared_ptr<detail::Conn> conn, std::shared_ptr<Pending> p,
                             std::size_t size, bool holding, bool non_sync, Error err)
    : conn_(std::move(conn)),
      p_(std::move(p)),
      size_(size),
      holding_(holding),
      non_sync_(non_sync),
      invited_(non_sync),
      err_(std::move(err)) {}

// holding_ is exchanged so that the moved-from object's destructor neither aborts the connection
// nor unlocks the stream a second time.
AppendCommand::AppendCommand(AppendCommand&& other) noexcept
    : conn_(std::move(other.conn_)),
      p_(std::move(other.p_)),
      size_(other.size_),
      written_(other.written_),
      holding_(std::exchange(other.holding_, false)),
      non_sync_(other.non_sync_),
      invited_(other.invited_),
      closed_(other.closed_),
      err_(std::move(other.err_)) {}

AppendCommand::~AppendCommand() {
  if (holding_) {
    // The literal was announced and never finished: the server is still
    // reading it, and nothing can tell it where the command ends.
    conn_->Abort(MakeNetError("write", conn_->transport->address(),
                              NewError("APPEND abandoned in the middle of its message")));
    // The connection is aborted before the stream is unlocked, so no other command's bytes can be
    // taken by the server as the rest of this literal.
    Release();
  }
}

// Idempotent: the stream lock is released at most once per object.
void AppendCommand::Release() {
  if (!holding_) return;
  holding_ = false;
  conn_->stream.Unlock();
}

Error AppendCommand::Write(std::string_view data) {
  // Errors are sticky: after one failure every later call returns the same error.
  if (err_) return err_;
  if (closed_) return err_ = NewError("write after Close");
  // A synchronising literal waits for the server's "+" continuation, which Dispatch signals by
  // setting invited.
  if (!invited_) {
    if (Error err = conn_->AwaitInvitation(p_)) {
      // Refused, the command has ended and the stream is intact; otherwise
      // the connection has been failed. Either way it is free for others.
      Release();
      return err_ = err;
    }
    invited_ = true;
  }
  // written_ never exceeds size_, so the subtraction cannot wrap. For example, with size 10 and 8
  // written, 3 more bytes fail. Announced bytes cannot be taken back, so the connection is
  // aborted.
  if (data.size() > size_ - written_) {
    err_ = Errorf("message longer than the announced {} bytes", size_);
    conn_->Abort(MakeNetError("write", conn_->transport->address(), err_));
    Release();
    return err_;
  }
  // An empty write only waits for the invitation; Next and Close use it that way.
  if (data.empty()) return Error();
  if (Error err = conn_->transport->Write(data, Clock::now() + conn_->opts.literal_timeout)) {
    conn_->Abort(err);
    Release();
    return err_ = err;
  }
  written_ += data.size();
  return Error();
}

// Starts another message in the same APPEND: the previous one must be complete. The head " ", then
// flags and a space, then "{size}" or "{size+}" CRLF, follows it on the still-locked stream.
Error AppendCommand::Next(const std::vector<std::string>& flags, std::size_t size) {
  if (closed_) return err_ ? err_ : (err_ = NewError("write after Close"));
  // Even a message that is still empty must have been invited before the next one is announced.
  if (!err_ && !invited_) Write(std::string_view()).Ignore();
  if (err_) return err_;
  if (written_ < size_) {
    err_ = Errorf("message shorter than the announced {} bytes: {} written", size_, written_);
    conn_->Abort(MakeNetError("write", conn_->transport->address(), err_));
    Release();
    return err_;
  }
  EncodedCommand head;
  head.Add(" ");
  if (!flags.empty()) head.AddFlagList(flags).Add(" ");
  if (head.err) {
    // Nothing of it was written, but the message before is finished and the
    // command cannot end without one more: the stream is lost.
    err_ = head.err;
    conn_->Abort(MakeNetError("write", conn_->transport->address(), err_));
    Release();
    return err_;
  }
  Result<bool> non_sync = conn_->AnnounceLiteral(p_, head, size);
  if (!non_sync) {
    // AnnounceLiteral unlocks the stream itself when its write fails. Calling Release here would
    // unlock it twice.
    holding_ = false;  // released by AnnounceLiteral
    return err_ = non_sync.error();
  }
  size_ = size;
  written_ = 0;
  non_sync_ = *non_sync;
  // The new literal is invited at once only if it is non-synchronising.
  invited_ = *non_sync;
  return Error();
}

Error AppendCommand::Close() {
  // Repeated calls return the stored outcome.
  if (closed_) return err_;
  if (!err_ && !invited_) Write(std::string_view()).Ignore();
  closed_ = true;
  if (err_) {
    Release();
    return err_;
  }
  if (written_ < size_) {
    err_ = Errorf("message shorter than the announced {} bytes: {} written", size_, written_);
    conn_->Abort(MakeNetError("write", conn_->transport->address(), err_));
    Release();
    return err_;
  }
  // This CRLF ends the whole APPEND command and is written under the ordinary write timeout.
  Error err = conn_->transport->Write("\r\n", Clock::now() + conn_->opts.write_timeout);
  if (err) {
    conn_->Abort(err);
    err_ = err;
  } else {
    // Only now is the command sent. MarkSent starts the reply timer if no other command was
    // already waiting for a reply.
    conn_->MarkSent(p_);
  }
  Release();
  return err;
}

Result<AppendData> AppendCommand::Wait() const {
  MutexLock lk(p_->mu);
  while (!p_->done) p_->cv.Wait(p_->mu);
  if (p_->err) return Fail(p_->err);
  AppendData out;
  const auto& code = p_->reply.code;
  // For example, a reply code "APPENDUID 7 10:12" gives uid_validity 7, uid 10 and uids {10, 11,
  // 12}.
  if (code && code->Is("APPENDUID") && !code->uids.empty()) {
    out.uid_validity = code->uid_validity;
    out.uid = static_cast<std::uint32_t>(code->uids.ranges().front().start);
    for (const UidRange& r : code->uids.ranges()) {
      // A range is given low to high whichever way the server wrote it; a
      // set that names "*" or more UIDs than could have been appended names
      // none that can be trusted.
      if (r.stop >= kStar || r.stop - r.start >= (1u << 20)) {
        out.uids.clear();
        break;
      }
      for (UidBound u = r.start; u <= r.stop; ++u) out.uids.push_back(static_cast<std::uint32_t>(u));
    }
  }
  return out;
}

// --- Client --------------------------------------------------------------

Result<std::unique_ptr<Client>> Client::Dial(std::string_view address, bool tls,
                                             const Options& options, std::stop_token stop) {
  Result<std::unique_ptr<Transport>> t = Transport::Dial(address, tls, options.dial_timeout, stop);
  if (!t) return Fail(t.error());
  auto conn = std::make_shared<detail::Conn>(options, std::move(*t));
  // The reader must run before the wait, since it is the reader that delivers the greeting via
  // OnGreeting.
  conn->StartReader();
  Error err;
  {
    // Shutting the transport down ends the reader, which ends the wait.
    std::stop_callback on_stop(stop, [c = conn.get()] { c->transport->Shutdown(); });
    err = conn->AwaitGreeting();
  }
  // A stop requested after the greeting arrived still fails the dial.
  if (!err && stop.stop_requested()) {
    err = MakeNetError("read", conn->transport->address(), ErrConnClosed);
  }
  if (err) {
    // Close shuts the transport and joins the reader before the error is returned.
    conn->Close();
    return Fail(err);
  }
  return std::unique_ptr<Client>(new Client(std::move(conn)));
}

Client::~Client() {
  if (conn_->OnReaderThread()) {
    // The reader cannot join itself, and nothing would be left to join it.
    std::fputs("imapclient: Client destroyed from its own handler callback\n", stderr);
    std::abort();
  }
  // Joins the reader, which fails every command still pending.
  Close();
}

void Client::Close() { conn_->Close(); }

// Unlike Close this does not join. The reader sees the shutdown and its Finish fails the pending
// commands.
void Client::Shutdown() { conn_->transport->Shutdown(); }

conc::Chan<conc::Unit> Client::Closed() const { return conn_->closed_ch; }

const std::string& Client::address() const { return conn_->transport->address(); }

// Returns the cached set, or sends CAPABILITY and waits up to capability_timeout. It returns an
// empty set if no list arrives.
CapabilitySet Client::Capabilities() { return conn_->Capabilities(); }

Command Client::Noop() {
  // Each command follows the same pattern: create a Pending, let Send register, tag and write it,
  // and return a handle. Failures never surface here, only through the handle.
  auto p = conn_->NewPending(Kind::kGeneric);
  conn_->Send(p, EncodedCommand().Add("NOOP"));
  return Command(conn_, p);
}

Command Client::Capability() {
  auto p = conn_->NewPending(Kind::kGeneric);
  conn_->Send(p, EncodedCommand().Add("CAPABILITY"));
  return Command(conn_, p);
}

Command Client::Login(std::string_view user, std::string_view password) {
  // kLogin lets OnTagged discard the cached capabilities after a successful login. It does this
  // only if the reply carried none and nothing has replaced them since registration.
  auto p = conn_->NewPending(Kind::kLogin);
  EncodedCommand cmd;
  cmd.Add("LOGIN ").AddAString(user).Add(" ").AddAString(password);
  conn_->Send(p, cmd);
  return Command(conn_, p);
}

EnableCommand Client::Enable(const std::vector<std::string>& capabilities) {
  auto p = conn_->NewPending(Kind::kEnable);
  EncodedCommand cmd;
  cmd.Add("ENABLE ");
  AddAtoms(cmd, capabilities, "capability");
  conn_->Send(p, cmd);
  return EnableCommand(conn_, p);
}

SelectCommand Client::Select(std::string_view mailbox, const SelectOptions& options) {
  auto p = conn_->NewPending(Kind::kSelect);
  EncodedCommand cmd;
  cmd.Add("SELECT ").AddMailbox(mailbox);
  std::vector<std::string> params;
  if (options.condstore) params.push_back("CONDSTORE");
  if (options.qresync) {
    params.push_back(
        fmt::format("QRESYNC ({} {})", options.qresync->uid_validity, options.qresync->mod_seq));
  }
  // For example, condstore plus qresync {1, 42} appends " (CONDSTORE QRESYNC (1 42))".
  if (!params.empty()) cmd.Add(" (" + fmt::format("{}", fmt::join(params, " ")) + ")");
  conn_->Send(p, cmd);
  return SelectCommand(conn_, p);
}

ListCommand Client::List(std::string_view reference, std::string_view pattern,
                         const ListOptions& options) {
  auto p = conn_->NewPending(Kind::kList);
  // Set before Send so OnStatus can attach each STATUS response to the LIST entry just before it.
  p->list_status = !options.status_items.empty();
  EncodedCommand cmd;
  cmd.Add("LIST ");
  AddListMailbox(cmd, reference);
  cmd.Add(" ");
  AddListMailbox(cmd, pattern);
  if (p->list_status) {
    cmd.Add(" RETURN (STATUS (");
    // For example, items {"MESSAGES", "UNSEEN"} add " RETURN (STATUS (MESSAGES UNSEEN))".
    AddAtoms(cmd, options.status_items, "status item");
    cmd.Add("))");
  }
  conn_->Send(p, cmd);
  return ListCommand(conn_, p);
}

Command Client::Create(std::string_view mailbox) {
  auto p = conn_->NewPending(Kind::kGeneric);
  conn_->Send(p, EncodedCommand().Add("CREATE ").AddMailbox(mailbox));
  return Command(conn_, p);
}

StatusCommand Client::Status(std::string_view mailbox, const std::vector<std::string>& items) {
  auto p = conn_->NewPending(Kind::kStatus);
  EncodedCommand cmd;
  cmd.Add("STATUS ").AddMailbox(mailbox).Add(" (");
  AddAtoms(cmd, items, "status item");
  cmd.Add(")");
  // Set before Send registers the command, so the reader sees them as soon as a response can
  // arrive. AsksFor matches responses against them.
  if (Result<std::string> wire = EncodeMailboxName(mailbox)) {
    p->status_wire = *wire;
    // The text a response's name decodes to: "INBOX" in any letter case.
    p->status_name = DecodeMailboxName(*wire).value_or(std::string(mailbox));
    MutexLock lk(p->mu);
    p->status.mailbox = p->status_name;
    p->status.wire_mailbox = p->status_wire;
  }
  conn_->Send(p, cmd);
  return StatusCommand(conn_, p);
}

Command Client::Notify(const NotifyOptions& options) {
  auto p = conn_->NewPending(Kind::kGeneric);
  EncodedCommand cmd;
  // With no groups the STATUS flag is ignored.
  if (options.groups.empty()) {
    cmd.Add("NOTIFY NONE");
  } else {
    cmd.Add("NOTIFY SET");
    if (options.status) cmd.Add(" STATUS");
    for (const NotifyGroup& g : options.groups) {
      cmd.Add(" (").Add(NotifyMailboxesName(g.mailboxes));
      // Only SUBTREE and MAILBOXES take a name list. An empty one records an error while encoding
      // goes on, so nothing is sent.
      if (g.mailboxes == NotifyMailboxes::kSubtree || g.mailboxes == NotifyMailboxes::kMailboxes) {
        if (g.names.empty()) {
          if (!cmd.err) cmd.err = NewError("NOTIFY group without mailboxes");
        }
        cmd.Add(" (");
        for (std::size_t i = 0; i < g.names.size(); ++i) {
          if (i > 0) cmd.Add(" ");
          cmd.AddMailbox(g.names[i]);
        }
        cmd.Add(")");
      }
      // For example, a SELECTED group with events {"MessageNew"} adds " (SELECTED (MessageNew))".
      if (g.events.empty()) {
        cmd.Add(" NONE)");
      } else {
        cmd.Add(" (");
        AddAtoms(cmd, g.events, "event");
        cmd.Add("))");
      }
    }
  }
  conn_->Send(p, cmd);
  return Command(conn_, p);
}

FetchCommand Client::UidFetch(const UidSet& uids, const FetchOptions& options) {
  auto p = conn_->NewPending(Kind::kFetch);
  // OnFetch routes FETCH responses by the UID set and the wants_ fields. VANISHED is requested
  // only together with CHANGEDSINCE.
  p->uids = uids;
  p->wants_flags = options.flags;
  p->wants_body = !options.body_sections.empty();
  p->wants_mod_seq = options.mod_seq;
  p->wants_size = options.size;
  p->wants_vanished = options.vanished && options.changed_since != 0;
  EncodedCommand cmd;
  cmd.Add("UID FETCH ");
  AddUidSet(cmd, uids);
  std::vector<std::string> items;
  if (options.uid) items.push_back("UID");
  if (options.flags) items.push_back("FLAGS");
  if (options.mod_seq) items.push_back("MODSEQ");
  if (options.size) items.push_back("RFC822.SIZE");
  for (const std::string& section : options.body_sections) {
    // The section is placed between brackets, so brackets or line breaks inside it would change
    // the command.
    if (section.find_first_of("[]\r\n") != std::string::npos) {
      if (!cmd.err) cmd.err = Errorf("invalid body section {}", text::Quote(section));
    }
    items.push_back((options.peek ? "BODY.PEEK[" : "BODY[") + section + "]");
  }
  // With nothing requested the item list would be empty, so UID is asked for.
  if (items.empty()) items.push_back("UID");
  cmd.Add(" (" + fmt::format("{}", fmt::join(items, " ")) + ")");
  if (options.changed_since != 0) {
    // For example, changed_since 100 with vanished adds " (CHANGEDSINCE 100 VANISHED)".
    cmd.Add(fmt::format(" (CHANGEDSINCE {}{})", options.changed_since,
                        p->wants_vanished ? " VANISHED" : ""));
  }
  conn_->Send(p, cmd);
  return FetchCommand(conn_, p);
}

FetchCommand Client::UidStore(const UidSet& uids, StoreOp op, const std::vector<std::string>& flags,
                              bool silent, std::optional<std::uint64_t> unchanged_since) {
  // As a fetch kind, the untagged FETCH responses carrying the new flags reach this handle through
  // OnFetch.
  auto p = conn_->NewPending(Kind::kFetch);
  p->uids = uids;
  p->wants_flags = true;
  EncodedCommand cmd;
  cmd.Add("UID STORE ");
  AddUidSet(cmd, uids);
  // UNCHANGEDSINCE goes between the UID set and the data item.
  if (unchanged_since) cmd.Add(fmt::format(" (UNCHANGEDSINCE {})", *unchanged_since));
  // Any op other than kAdd or kRemove replaces the flags.
  cmd.Add(op == StoreOp::kAdd ? " +FLAGS" : op == StoreOp::kRemove ? " -FLAGS" : " FLAGS");
  if (silent) cmd.Add(".SILENT");
  cmd.Add(" ").AddFlagList(flags);
  conn_->Send(p, cmd);
  return FetchCommand(conn_, p);
}

Command Client::UidExpunge(const UidSet& uids) {
  auto p = conn_->NewPending(Kind::kGeneric);
  EncodedCommand cmd;
  cmd.Add("UID EXPUNGE ");
  AddUidSet(cmd, uids);
  conn_->Send(p, cmd);
  return Command(conn_, p);
}

AppendCommand Client::Append(std::string_view mailbox, const std::vector<std::string>& flags,
                             std::size_t size) {
  auto p = conn_->NewPending(Kind::kAppend);
  EncodedCommand head;
  head.Add("APPEND ").AddMailbox(mailbox);
  if (!flags.empty()) head.Add(" ").AddFlagList(flags);
  head.Add(" ");
  // On success the head and "{size}" are written and the stream stays locked for the message
  // bytes. nullopt means the command has already completed with an error and the lock is free.
  std::optional<bool> non_sync = conn_->BeginLiteralCommand(p, head, size);
  Error err;
  if (!non_sync) {
    MutexLock lk(p->mu);
    err = p->err;
  }
  // holding is true exactly when the literal was announced.
  return AppendCommand(conn_, p, size, non_sync.has_value(), non_sync.value_or(false), err);
}

}  // namespace vellmoor::imapclient
