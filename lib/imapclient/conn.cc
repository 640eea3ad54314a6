#include "lib/imapclient/conn.h"

#include <algorithm>
#include <variant>

#include "lib/imapclient/errors.h"
#include "lib/log/log.h"

namespace vellmoor::imapclient::detail {
namespace {

constexpr std::size_t kReadChunk = 64 << 10;
// Literals up to this size may go without waiting for the server's
// invitation when the server allows it (LITERAL-).
constexpr std::size_t kMaxNonSyncLiteral = 4096;

Deadline After(std::chrono::nanoseconds d) { return Clock::now() + d; }

// Whether a STATUS response is about the mailbox of a LIST response: the
// same name as sent, or the same text (INBOX in another letter case).
bool SameMailbox(const ListData& list, const StatusData& status) {
  return list.wire_mailbox == status.wire_mailbox ||
         (list.mailbox && status.mailbox && *list.mailbox == *status.mailbox);
}

// Whether a STATUS response is about the mailbox of STATUS command `p`.
bool AsksFor(const Pending& p, const StatusData& status) {
  return status.wire_mailbox == p.status_wire ||
         (status.mailbox && *status.mailbox == p.status_name);
}

// Puts the items `from` carries into `into`.
void MergeStatus(StatusData& into, const StatusData& from) {
  if (from.messages) into.messages = from.messages;
  if (from.uid_next) into.uid_next = from.uid_next;
  if (from.uid_validity) into.uid_validity = from.uid_validity;
  if (from.unseen) into.unseen = from.unseen;
  if (from.recent) into.recent = from.recent;
  if (from.highest_mod_seq) into.highest_mod_seq = from.highest_mod_seq;
}

}  // namespace

Conn::Conn(Options options, std::unique_ptr<Transport> t)
    : opts(std::move(options)), transport(std::move(t)) {}

Conn::~Conn() { transport->Shutdown(); }

void Conn::StartReader() {
  MutexLock jl(join_mu_);
  reader_ = std::jthread([self = shared_from_this()] { self->ReadLoop(); });
  reader_id_.store(reader_.get_id());
}

Error Conn::AwaitGreeting() {
  {
    const auto deadline = Clock::now() + opts.greeting_timeout;
    MutexLock lk(mu);
    while (!greeted_ && !closed_) {
      if (!greeting_cv_.WaitUntil(mu, deadline) && !greeted_ && !closed_) break;
    }
    if (greeting_err_) return greeting_err_;
    if (greeted_) return Error();
    if (closed_) return Wrap(closed_err_, "waiting for the greeting");
  }
  Error err = Wrap(MakeNetError("read", transport->address(), Errno(ETIMEDOUT)),
                   "waiting for the greeting");
  Abort(err);
  return err;
}

void Conn::Close() {
  transport->Shutdown();
  if (OnReaderThread()) return;
  MutexLock jl(join_mu_);
  if (reader_.joinable()) {
    reader_.join();
    // Once joined, its id may be given to another thread.
    reader_id_.store(std::thread::id());
  }
}

void Conn::Abort(const Error& err) {
  // Signalled before any command can fail with `err`: a caller that sees a
  // command fail for the connection's sake finds the connection closed.
  closed_ch.Close();
  {
    MutexLock lk(mu);
    if (!closed_err_) closed_err_ = err;
  }
  transport->Shutdown();
}

void Conn::CompleteLocked(const std::shared_ptr<Pending>& p, const Error& err) {
  Held(*p);
  std::erase(pending_, p);
  if (awaiting_invitation_ == p) awaiting_invitation_ = nullptr;
  if (p->done) return;
  p->done = true;
  p->err = err;
  p->cv.NotifyAll();
  p->done_ch.Close();
}

void Conn::FailEarly(Pending& p, const Error& err) {
  Held(p);
  if (p.done) return;
  p.done = true;
  p.err = err;
  p.lists = {};
  p.select = {};
  p.cv.NotifyAll();
  p.done_ch.Close();
}

void Conn::Complete(const std::shared_ptr<Pending>& p, const Error& err) {
  MutexLock lk(mu);
  CompleteLocked(p, err);
}

bool Conn::Register(const std::shared_ptr<Pending>& p) {
  MutexLock lk(mu);
  if (closed_ || closed_err_) {
    CompleteLocked(
        p, closed_err_ ? closed_err_ : MakeNetError("write", transport->address(), ErrConnClosed));
    return false;
  }
  p->tag = "A" + std::to_string(next_tag_++);
  p->caps_generation = caps_generation_;
  pending_.push_back(p);
  return true;
}

bool Conn::NonSyncLiteral(std::size_t size) {
  MutexLock lk(mu);
  return size <= kMaxNonSyncLiteral && caps_.Has("LITERAL-");
}

Error Conn::AwaitInvitation(const std::shared_ptr<Pending>& p) {
  const Clock::time_point since = Clock::now();
  // The limit runs from the later of the request and the last bytes read.
  auto deadline = [&] {
    return std::max(since, Clock::time_point(Clock::duration(last_read_.load()))) +
           opts.response_timeout;
  };
  {
    MutexLock lk(mu);
    Held(*p);
    while (!p->invited && !p->done) {
      if (!p->cv.WaitUntil(mu, deadline()) && Clock::now() >= deadline()) break;
    }
    if (awaiting_invitation_ == p) awaiting_invitation_ = nullptr;
    if (p->invited) return Error();
    if (p->done) {
      if (p->err) return p->err;
      return NewError("the server ended the command before its literal was sent");
    }
  }
  Error err = Wrap(MakeNetError("read", transport->address(), Errno(ETIMEDOUT)),
                   "waiting for the invitation to send a literal");
  Abort(err);
  return err;
}

Error Conn::WriteParts(const std::shared_ptr<Pending>& p, std::string text,
                       const std::vector<EncodedCommand::Part>& parts) {
  auto write = [&](std::string_view data, std::chrono::nanoseconds limit) {
    Error err = transport->Write(data, After(limit));
    if (err) Abort(err);
    return err;
  };
  for (const EncodedCommand::Part& part : parts) {
    if (!part.literal) {
      text += part.data;
      continue;
    }
    bool non_sync = NonSyncLiteral(part.data.size());
    text += "{" + std::to_string(part.data.size()) + (non_sync ? "+" : "") + "}\r\n";
    if (non_sync) {
      text += part.data;
      continue;
    }
    {
      MutexLock lk(mu);
      awaiting_invitation_ = p;
    }
    if (Error err = write(text, opts.write_timeout)) return err;
    text.clear();
    if (Error err = AwaitInvitation(p)) return err;
    if (Error err = write(part.data, opts.literal_timeout)) return err;
  }
  text += "\r\n";
  return write(text, opts.write_timeout);
}

void Conn::Send(const std::shared_ptr<Pending>& p, const EncodedCommand& cmd) {
  if (cmd.err) {
    Complete(p, cmd.err);
    return;
  }
  stream.Lock();
  if (!Register(p)) {
    stream.Unlock();
    return;
  }
  Error err = WriteParts(p, p->tag + " ", cmd.parts);
  stream.Unlock();
  if (err) {
    Complete(p, err);
    return;
  }
  MarkSent(p);
}

void Conn::MarkSent(const std::shared_ptr<Pending>& p) {
  MutexLock lk(mu);
  Held(*p);
  if (!AwaitingReply()) awaiting_since_ = Clock::now();
  p->sent = true;
}

bool Conn::AwaitingReply() {
  // The table holds the commands without a tagged reply, the ones still
  // being written among them.
  for (const auto& p : pending_) {
    Held(*p);
    if (p->sent) return true;
  }
  return false;
}

std::optional<bool> Conn::BeginLiteralCommand(const std::shared_ptr<Pending>& p,
                                              const EncodedCommand& head, std::size_t size) {
  Error err = head.err;
  for (const EncodedCommand::Part& part : head.parts) {
    // Only the caller's literal, announced last, is written in pieces.
    if (part.literal && !err) err = NewError("a literal in the head of a command is not supported");
  }
  if (err) {
    Complete(p, err);
    return std::nullopt;
  }
  stream.Lock();
  if (!Register(p)) {
    stream.Unlock();
    return std::nullopt;
  }
  std::string text = p->tag + " ";
  for (const EncodedCommand::Part& part : head.parts) text += part.data;
  bool non_sync = NonSyncLiteral(size);
  text += "{" + std::to_string(size) + (non_sync ? "+" : "") + "}\r\n";
  if (!non_sync) {
    MutexLock lk(mu);
    awaiting_invitation_ = p;
  }
  if (Error werr = transport->Write(text, After(opts.write_timeout))) {
    Abort(werr);
    stream.Unlock();
    Complete(p, werr);
    return std::nullopt;
  }
  return non_sync;
}

Result<bool> Conn::AnnounceLiteral(const std::shared_ptr<Pending>& p, const EncodedCommand& head,
                                   std::size_t size) {
  std::string text;
  for (const EncodedCommand::Part& part : head.parts) text += part.data;
  const bool non_sync = NonSyncLiteral(size);
  text += "{" + std::to_string(size) + (non_sync ? "+" : "") + "}\r\n";
  if (!non_sync) {
    MutexLock lk(mu);
    Held(*p);
    p->invited = false;
    awaiting_invitation_ = p;
  }
  if (Error err = transport->Write(text, After(opts.write_timeout))) {
    Abort(err);
    stream.Unlock();
    return Fail(err);
  }
  return non_sync;
}

CapabilitySet Conn::Capabilities() {
  {
    MutexLock lk(mu);
    if (caps_known_) return caps_;
  }
  std::shared_ptr<Pending> p = NewPending(Kind::kGeneric);
  EncodedCommand cmd;
  cmd.Add("CAPABILITY");
  Send(p, cmd);
  const auto deadline = Clock::now() + opts.capability_timeout;
  MutexLock lk(mu);
  Held(*p);
  while (!p->done && !caps_known_) {
    if (!p->cv.WaitUntil(mu, deadline)) break;
  }
  return caps_known_ ? caps_ : CapabilitySet();
}

// --- The reader --------------------------------------------------------

Clock::time_point Conn::ReplyDeadline() {
  const Clock::time_point last_read(Clock::duration(last_read_.load()));
  return std::max(awaiting_since_, last_read) + opts.reply_timeout;
}

Clock::time_point Conn::IdleDeadline() {
  MutexLock lk(mu);
  if (AwaitingReply()) return ReplyDeadline();
  // No command waits, but one may be sent at any moment, and its limit ends
  // no earlier than this: the reader wakes then to look again.
  return Clock::now() + opts.reply_timeout;
}

bool Conn::ReplyOverdue() {
  MutexLock lk(mu);
  return AwaitingReply() && Clock::now() >= ReplyDeadline();
}

void Conn::ReadLoop() {
  ResponseParser parser(opts.limits);
  std::string buf(kReadChunk, '\0');
  Error err;
  while (!err) {
    ResponseParser::Phase phase = parser.phase();
    Deadline deadline;
    if (phase == ResponseParser::Phase::kIdle) deadline = IdleDeadline();
    if (phase == ResponseParser::Phase::kLine) deadline = After(opts.response_timeout);
    if (phase == ResponseParser::Phase::kLiteral) deadline = After(opts.literal_timeout);
    Result<std::size_t> got = transport->Read(buf.data(), buf.size(), deadline);
    if (!got && phase == ResponseParser::Phase::kIdle && IsErrno(got.error(), ETIMEDOUT) &&
        Clock::now() >= *deadline) {
      // Between responses only a command waiting for its reply limits the
      // server's silence; a connection at rest may stay silent for ever.
      if (!ReplyOverdue()) continue;
      err = MakeNetError("read", transport->address(),
                         Wrapf(Errno(ETIMEDOUT), "no reply from the server for {}",
                               log::FormatDuration(opts.reply_timeout)));
      break;
    }
    if (!got) {
      err = got.error();
      if (phase != ResponseParser::Phase::kIdle && Is(err, ErrEOF)) {
        err = MakeNetError("read", transport->address(), ErrUnexpectedEOF);
      }
      break;
    }
    last_read_.store(Clock::now().time_since_epoch().count());
    parser.Feed(std::string_view(buf.data(), *got));
    // After Close (from a callback, say) nothing more is dispatched, not
    // even what was already read; the next Read reports the close.
    while (!transport->IsShutdown()) {
      Result<std::optional<Response>> r = parser.Next();
      if (!r) {
        err = MakeNetError("read", transport->address(), r.error());
        break;
      }
      if (!*r) break;
      Dispatch(std::move(**r));
    }
  }
  Finish(err);
}

void Conn::Finish(const Error& err) {
  transport->Shutdown();
  // Before the commands in flight fail (see Abort).
  closed_ch.Close();
  {
    MutexLock lk(mu);
    closed_ = true;
    if (!closed_err_) closed_err_ = err;
    std::vector<std::shared_ptr<Pending>> failed = pending_;
    for (const auto& p : failed) CompleteLocked(p, closed_err_);
    awaiting_invitation_ = nullptr;
  }
  greeting_cv_.NotifyAll();
}

void Conn::Dispatch(Response r) {
  if (r.type == Response::Type::kContinuation) {
    MutexLock lk(mu);
    if (awaiting_invitation_) {
      Held(*awaiting_invitation_);
      awaiting_invitation_->invited = true;
      awaiting_invitation_->cv.NotifyAll();
      awaiting_invitation_ = nullptr;
    }
    return;
  }
  bool greeting;
  {
    MutexLock lk(mu);
    greeting = !greeted_;
  }
  if (greeting) {
    OnGreeting(r);
    return;
  }
  if (r.type == Response::Type::kTagged) {
    OnTagged(r);
    return;
  }
  if (r.status) {
    OnUntaggedStatus(*r.status);
    return;
  }
  if (auto* caps = std::get_if<CapabilityData>(&r.data)) {
    MutexLock lk(mu);
    SetCaps(std::move(caps->capabilities));
  } else if (auto* enabled = std::get_if<EnabledData>(&r.data)) {
    MutexLock lk(mu);
    if (auto p = Oldest(Kind::kEnable)) {
      Held(*p);
      p->enabled.insert(p->enabled.end(), enabled->capabilities.begin(),
                        enabled->capabilities.end());
    }
  } else if (auto* list = std::get_if<ListData>(&r.data)) {
    OnList(std::move(*list));
  } else if (auto* status = std::get_if<StatusData>(&r.data)) {
    OnStatus(std::move(*status));
  } else if (auto* fetch = std::get_if<FetchData>(&r.data)) {
    OnFetch(std::move(*fetch));
  } else if (auto* vanished = std::get_if<VanishedData>(&r.data)) {
    if (!vanished->earlier) return;
    MutexLock lk(mu);
    // The answer of a SELECT, or of a UID FETCH that asked for it.
    std::shared_ptr<Pending> p;
    for (const auto& q : pending_) {
      if (q->kind == Kind::kSelect || (q->kind == Kind::kFetch && q->wants_vanished)) {
        p = q;
        break;
      }
    }
    if (p) {
      Held(*p);
      if (p->done) return;
      p->vanished_count += vanished->uids.Count();
      if (p->vanished_count > opts.max_vanished) {
        FailEarly(*p, Errorf("the server reported more than {} vanished UIDs", opts.max_vanished));
        return;
      }
      (p->kind == Kind::kSelect ? p->select.vanished : p->vanished).Merge(vanished->uids);
    }
  } else if (auto* number = std::get_if<NumberData>(&r.data)) {
    if (number->kind != NumberData::Kind::kExists) return;
    MutexLock lk(mu);
    if (auto p = Oldest(Kind::kSelect)) {
      Held(*p);
      if (!p->done) p->select.exists = number->number;
    }
  } else if (auto* flags = std::get_if<FlagsData>(&r.data)) {
    MutexLock lk(mu);
    if (auto p = Oldest(Kind::kSelect)) {
      Held(*p);
      if (!p->done) p->select.flags = std::move(flags->flags);
    }
  }
}

namespace {

// What a LIST response takes in memory, roughly.
std::size_t Footprint(const ListData& l) {
  std::size_t n = sizeof(ListData) + l.wire_mailbox.size() + l.mailbox.value_or("").size();
  for (const std::string& a : l.attributes) n += sizeof(std::string) + a.size();
  return n;
}

// How far back a STATUS is matched with the LIST it belongs to: the server
// sends it right after that LIST.
constexpr std::size_t kStatusWindow = 64;

}  // namespace

void Conn::OnList(ListData list) {
  {
    MutexLock lk(mu);
    if (auto p = Oldest(Kind::kList)) {
      Held(*p);
      if (p->done) return;  // failed early: the rest is dropped
      p->list_bytes += Footprint(list);
      if (p->lists.size() >= opts.max_list_entries) {
        FailEarly(*p, Errorf("LIST returned more than {} mailboxes", opts.max_list_entries));
      } else if (p->list_bytes > opts.max_list_bytes) {
        FailEarly(*p, Errorf("LIST returned more than {} bytes of mailboxes", opts.max_list_bytes));
      } else {
        p->lists.push_back(std::move(list));
      }
      return;
    }
  }
  if (opts.handler.List) opts.handler.List(list);
}

void Conn::OnStatus(StatusData status) {
  {
    MutexLock lk(mu);
    for (const auto& p : pending_) {
      if (p->kind != Kind::kList || !p->list_status) continue;
      Held(*p);
      // The rest of a listing that failed early, and notifications with it:
      // its owner lists again.
      if (p->done) return;
      // RETURN (STATUS) data follows the LIST of its mailbox; anything else
      // (a notification, say) is not this command's.
      std::size_t window = std::min(p->lists.size(), kStatusWindow);
      for (auto it = p->lists.rbegin(); it != p->lists.rbegin() + window; ++it) {
        if (!it->status && SameMailbox(*it, status)) {
          p->list_bytes += sizeof(std::string) + status.wire_mailbox.size();
          it->status = std::move(status);
          return;
        }
      }
    }
    for (const auto& p : pending_) {
      if (p->kind != Kind::kStatus || !AsksFor(*p, status)) continue;
      Held(*p);
      MergeStatus(p->status, status);
      return;
    }
  }
  if (opts.handler.Status) opts.handler.Status(status);
}

void Conn::OnGreeting(Response& r) {
  {
    MutexLock lk(mu);
    greeted_ = true;
    if (r.type != Response::Type::kUntagged || !r.status) {
      greeting_err_ = MakeNetError("read", transport->address(),
                                   NewError("the server did not start with a greeting"));
    } else if (r.status->kind == StatusKind::kBye) {
      greeting_err_ = MakeError<StatusError>(*r.status);
    } else if (r.status->kind != StatusKind::kOk && r.status->kind != StatusKind::kPreauth) {
      greeting_err_ = MakeNetError("read", transport->address(),
                                   NewError("the server did not start with a greeting"));
    } else if (r.status->code && r.status->code->Is("CAPABILITY")) {
      SetCaps(r.status->code->capabilities);
    }
  }
  greeting_cv_.NotifyAll();
}

void Conn::OnTagged(Response& r) {
  MutexLock lk(mu);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const auto& p) { return p->tag == r.tag; });
  if (it == pending_.end()) return;
  std::shared_ptr<Pending> p = *it;
  Held(*p);
  const StatusResponse& st = *r.status;
  if (st.code && st.code->Is("CAPABILITY")) {
    SetCaps(st.code->capabilities);
  } else if (p->kind == Kind::kLogin && st.kind == StatusKind::kOk &&
             p->caps_generation == caps_generation_) {
    // What the server offered before the login no longer holds.
    caps_ = CapabilitySet();
    caps_known_ = false;
    ++caps_generation_;
  }
  p->reply = st;
  CompleteLocked(p, st.kind == StatusKind::kOk ? Error() : MakeError<StatusError>(st));
}

void Conn::OnUntaggedStatus(const StatusResponse& st) {
  if (st.kind == StatusKind::kBye) {
    // The server is ending the connection: whatever it still sends, no reply
    // will come, and a server that keeps the socket open would otherwise
    // leave every command waiting.
    Abort(MakeNetError(
        "read", transport->address(),
        WithCause(fmt::format("{}: {}", ErrServerBye.Message(), StatusError(st).Message()),
                  ErrServerBye)));
    return;
  }
  bool overflow = false;
  {
    MutexLock lk(mu);
    if (st.code) {
      const ResponseCode& code = *st.code;
      if (code.Is("CAPABILITY")) {
        SetCaps(code.capabilities);
      } else if (code.Is("NOTIFICATIONOVERFLOW")) {
        overflow = true;
      } else if (auto p = Oldest(Kind::kSelect)) {
        Held(*p);
        if (p->done) {
          // failed early: the rest is dropped
        } else if (code.Is("UIDVALIDITY")) {
          p->select.uid_validity = code.uid_validity;
        } else if (code.Is("HIGHESTMODSEQ")) {
          p->select.highest_mod_seq = code.mod_seq;
        } else if (code.Is("NOMODSEQ")) {
          p->select.no_mod_seq = true;
        }
      }
    }
  }
  if (overflow && opts.handler.NotificationOverflow) opts.handler.NotificationOverflow();
}

namespace {

// Whether `f` carries an item that `p` asked for.
bool Carries(const Pending& p, const FetchData& f) {
  return (p.wants_flags && f.flags) || (p.wants_body && !f.bodies.empty()) ||
         (p.wants_mod_seq && f.mod_seq) || (p.wants_size && f.size);
}

// The part of `f` that `p` asked for, its UID and sequence number always;
// taken out of `f` when `take`, copied otherwise.
FetchData ItemsFor(const Pending& p, FetchData& f, bool take) {
  FetchData out;
  out.seq = f.seq;
  out.uid = f.uid;
  if (p.wants_flags) out.flags = take ? std::move(f.flags) : f.flags;
  if (p.wants_mod_seq) out.mod_seq = f.mod_seq;
  if (p.wants_size) out.size = f.size;
  if (p.wants_body) out.bodies = take ? std::move(f.bodies) : f.bodies;
  return out;
}

}  // namespace

void Conn::OnFetch(FetchData f) {
  if (!f.uid) return;
  MutexLock lk(mu);
  // No FETCH response says which command it answers, and it states the
  // message's current data whichever it answers: every command that asked
  // for an item it carries gets those items.
  std::vector<Pending*> to;
  Pending* oldest = nullptr;
  for (const auto& p : pending_) {
    if (p->kind != Kind::kFetch || !p->uids || !p->uids->Contains(*f.uid)) continue;
    if (oldest == nullptr) oldest = p.get();
    if (Carries(*p, f)) to.push_back(p.get());
  }
  if (to.empty() && oldest != nullptr) to.push_back(oldest);
  for (std::size_t i = 0; i < to.size(); ++i) {
    Pending& p = *to[i];
    Held(p);
    p.fetches.push_back(ItemsFor(p, f, i + 1 == to.size()));
    p.cv.NotifyAll();
  }
}

void Conn::SetCaps(std::vector<std::string> names) {
  caps_ = CapabilitySet(std::move(names));
  caps_known_ = true;
  ++caps_generation_;
}

std::shared_ptr<Pending> Conn::Oldest(Kind kind) {
  for (const auto& p : pending_) {
    if (p->kind == kind) return p;
  }
  return nullptr;
}

}  // namespace vellmoor::imapclient::detail
