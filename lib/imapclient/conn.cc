#include "lib/imapclient/conn.h"

#include <algorithm>
#include <variant>

#include "lib/imapclient/errors.h"

namespace vellmoor::imapclient::detail {
namespace {

constexpr std::size_t kReadChunk = 64 << 10;
// Literals up to this size may go without waiting for the server's
// invitation when the server allows it (LITERAL-).
constexpr std::size_t kMaxNonSyncLiteral = 4096;

Deadline After(std::chrono::nanoseconds d) { return Clock::now() + d; }

}  // namespace

Conn::Conn(Options options, std::unique_ptr<Transport> t)
    : opts(std::move(options)), transport(std::move(t)) {}

Conn::~Conn() {
  transport->Shutdown();
  if (reader_.joinable()) {
    // The last reference may be dropped by the reader itself.
    if (std::this_thread::get_id() == reader_id_) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

void Conn::StartReader() {
  std::lock_guard jl(join_mu_);
  reader_ = std::thread([self = shared_from_this()] { self->ReadLoop(); });
  reader_id_ = reader_.get_id();
}

Error Conn::AwaitGreeting() {
  std::unique_lock lk(mu);
  bool arrived = greeting_cv.wait_for(lk, opts.greeting_timeout, [&] { return greeted || closed; });
  if (!arrived) {
    lk.unlock();
    Error err = Wrap(MakeNetError("read", transport->address(), Errno(ETIMEDOUT)),
                     "waiting for the greeting");
    Abort(err);
    return err;
  }
  if (greeting_err) return greeting_err;
  if (!greeted) return Wrap(closed_err, "waiting for the greeting");
  return Error();
}

void Conn::Close() {
  transport->Shutdown();
  if (std::this_thread::get_id() == reader_id_) return;
  std::lock_guard jl(join_mu_);
  if (reader_.joinable()) reader_.join();
}

void Conn::Abort(const Error& err) {
  {
    std::lock_guard lk(mu);
    if (!closed_err) closed_err = err;
  }
  transport->Shutdown();
}

void Conn::CompleteLocked(const std::shared_ptr<Pending>& p, const Error& err) {
  if (p->done) return;
  p->done = true;
  p->err = err;
  std::erase(pending, p);
  if (awaiting_invitation == p) awaiting_invitation = nullptr;
  p->cv.notify_all();
  p->done_ch.Close();
}

void Conn::Complete(const std::shared_ptr<Pending>& p, const Error& err) {
  std::lock_guard lk(mu);
  CompleteLocked(p, err);
}

bool Conn::Register(const std::shared_ptr<Pending>& p) {
  std::lock_guard lk(mu);
  if (closed || closed_err) {
    CompleteLocked(
        p, closed_err ? closed_err : MakeNetError("write", transport->address(), ErrConnClosed));
    return false;
  }
  p->tag = "A" + std::to_string(next_tag++);
  p->caps_generation = caps_generation;
  pending.push_back(p);
  return true;
}

bool Conn::NonSyncLiteral(std::size_t size) {
  std::lock_guard lk(mu);
  return size <= kMaxNonSyncLiteral && caps.Has("LITERAL-");
}

Error Conn::AwaitInvitation(const std::shared_ptr<Pending>& p, bool* refused) {
  *refused = false;
  const Clock::time_point since = Clock::now();
  // The limit runs from the later of the request and the last bytes read.
  auto deadline = [&] {
    return std::max(since, Clock::time_point(Clock::duration(last_read_.load()))) +
           opts.response_timeout;
  };
  std::unique_lock lk(mu);
  while (!p->cv.wait_until(lk, deadline(), [&] { return p->invited || p->done; })) {
    if (Clock::now() >= deadline()) break;
  }
  if (awaiting_invitation == p) awaiting_invitation = nullptr;
  if (p->invited) return Error();
  if (p->done) {
    *refused = true;
    if (p->err) return p->err;
    return NewError("the server ended the command before its literal was sent");
  }
  lk.unlock();
  Error err = Wrap(MakeNetError("read", transport->address(), Errno(ETIMEDOUT)),
                   "waiting for the invitation to send a literal");
  Abort(err);
  return err;
}

Error Conn::WriteParts(const std::shared_ptr<Pending>& p, std::string text,
                       const std::vector<EncodedCommand::Part>& parts, bool* stream_ok) {
  *stream_ok = true;
  auto write = [&](std::string_view data, std::chrono::nanoseconds limit) {
    Error err = transport->Write(data, After(limit));
    if (err) {
      *stream_ok = false;
      Abort(err);
    }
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
      std::lock_guard lk(mu);
      awaiting_invitation = p;
    }
    if (Error err = write(text, opts.write_timeout)) return err;
    text.clear();
    bool refused = false;
    if (Error err = AwaitInvitation(p, &refused)) {
      if (!refused) *stream_ok = false;
      return err;
    }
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
  bool stream_ok = true;
  Error err = WriteParts(p, p->tag + " ", cmd.parts, &stream_ok);
  stream.Unlock();
  if (err) {
    Complete(p, err);
    return;
  }
  std::lock_guard lk(mu);
  p->sent = true;
}

bool Conn::BeginLiteralCommand(const std::shared_ptr<Pending>& p, const EncodedCommand& head,
                               std::size_t size, bool* non_sync) {
  Error err = head.err;
  for (const EncodedCommand::Part& part : head.parts) {
    // Only the caller's literal, announced last, is written in pieces.
    if (part.literal && !err) err = NewError("a literal in the head of a command is not supported");
  }
  if (err) {
    Complete(p, err);
    return false;
  }
  stream.Lock();
  if (!Register(p)) {
    stream.Unlock();
    return false;
  }
  std::string text = p->tag + " ";
  for (const EncodedCommand::Part& part : head.parts) text += part.data;
  *non_sync = NonSyncLiteral(size);
  text += "{" + std::to_string(size) + (*non_sync ? "+" : "") + "}\r\n";
  if (!*non_sync) {
    std::lock_guard lk(mu);
    awaiting_invitation = p;
  }
  if (Error werr = transport->Write(text, After(opts.write_timeout))) {
    Abort(werr);
    stream.Unlock();
    Complete(p, werr);
    return false;
  }
  return true;
}

CapabilitySet Conn::Capabilities() {
  {
    std::lock_guard lk(mu);
    if (caps_known) return caps;
  }
  auto p = std::make_shared<Pending>();
  EncodedCommand cmd;
  cmd.Add("CAPABILITY");
  Send(p, cmd);
  std::unique_lock lk(mu);
  p->cv.wait_for(lk, opts.capability_timeout, [&] { return p->done || caps_known; });
  return caps_known ? caps : CapabilitySet();
}

// --- The reader --------------------------------------------------------

void Conn::ReadLoop() {
  ResponseParser parser(opts.limits);
  std::string buf(kReadChunk, '\0');
  Error err;
  while (!err) {
    ResponseParser::Phase phase = parser.phase();
    Deadline deadline;
    if (phase == ResponseParser::Phase::kLine) deadline = After(opts.response_timeout);
    if (phase == ResponseParser::Phase::kLiteral) deadline = After(opts.literal_timeout);
    std::size_t got = 0;
    err = transport->Read(buf.data(), buf.size(), deadline, &got);
    if (err) {
      if (phase != ResponseParser::Phase::kIdle && Is(err, ErrEOF)) {
        err = MakeNetError("read", transport->address(), ErrUnexpectedEOF);
      }
      break;
    }
    last_read_.store(Clock::now().time_since_epoch().count());
    parser.Feed(std::string_view(buf.data(), got));
    // After Close (from a callback, say) nothing more is dispatched, not
    // even what was already read; the next Read reports the close.
    while (!transport->IsShutdown()) {
      Response r;
      Error perr;
      ResponseParser::Result res = parser.Next(&r, &perr);
      if (res == ResponseParser::Result::kNeedMore) break;
      if (res == ResponseParser::Result::kError) {
        err = MakeNetError("read", transport->address(), perr);
        break;
      }
      Dispatch(std::move(r));
    }
  }
  Finish(err);
}

void Conn::Finish(const Error& err) {
  transport->Shutdown();
  std::vector<std::shared_ptr<Pending>> failed;
  {
    std::lock_guard lk(mu);
    closed = true;
    if (!closed_err) closed_err = err;
    failed = pending;
    for (const auto& p : failed) CompleteLocked(p, closed_err);
    awaiting_invitation = nullptr;
  }
  greeting_cv.notify_all();
  closed_ch.Close();
}

void Conn::Dispatch(Response r) {
  if (r.type == Response::Type::kContinuation) {
    std::lock_guard lk(mu);
    if (awaiting_invitation) {
      awaiting_invitation->invited = true;
      awaiting_invitation->cv.notify_all();
      awaiting_invitation = nullptr;
    }
    return;
  }
  bool greeting;
  {
    std::lock_guard lk(mu);
    greeting = !greeted;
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
  const UnilateralDataHandler& handler = opts.handler;
  if (auto* caps = std::get_if<CapabilityData>(&r.data)) {
    std::lock_guard lk(mu);
    SetCaps(std::move(caps->capabilities));
  } else if (auto* enabled = std::get_if<EnabledData>(&r.data)) {
    std::lock_guard lk(mu);
    if (auto p = Oldest(Kind::kEnable)) {
      p->enabled.insert(p->enabled.end(), enabled->capabilities.begin(),
                        enabled->capabilities.end());
    }
  } else if (auto* list = std::get_if<ListData>(&r.data)) {
    {
      std::lock_guard lk(mu);
      if (auto p = Oldest(Kind::kList)) {
        p->lists.push_back(std::move(*list));
        return;
      }
    }
    if (handler.List) handler.List(*list);
  } else if (auto* status = std::get_if<StatusData>(&r.data)) {
    {
      std::lock_guard lk(mu);
      for (const auto& p : pending) {
        if (p->kind != Kind::kList || !p->list_status) continue;
        // RETURN (STATUS) data follows the LIST of its mailbox; anything
        // else (a notification, say) is not this command's.
        for (auto it = p->lists.rbegin(); it != p->lists.rend(); ++it) {
          if (it->mailbox == status->mailbox && !it->status) {
            it->status = std::move(*status);
            return;
          }
        }
      }
    }
    if (handler.Status) handler.Status(*status);
  } else if (auto* fetch = std::get_if<FetchData>(&r.data)) {
    OnFetch(std::move(*fetch));
  } else if (auto* vanished = std::get_if<VanishedData>(&r.data)) {
    if (!vanished->earlier) return;
    std::lock_guard lk(mu);
    if (auto p = Oldest(Kind::kSelect)) p->select.vanished.Merge(vanished->uids);
  } else if (auto* number = std::get_if<NumberData>(&r.data)) {
    if (number->kind != NumberData::Kind::kExists) return;
    std::lock_guard lk(mu);
    if (auto p = Oldest(Kind::kSelect)) p->select.exists = number->number;
  } else if (auto* flags = std::get_if<FlagsData>(&r.data)) {
    std::lock_guard lk(mu);
    if (auto p = Oldest(Kind::kSelect)) p->select.flags = std::move(flags->flags);
  }
}

void Conn::OnGreeting(Response& r) {
  {
    std::lock_guard lk(mu);
    greeted = true;
    if (r.type != Response::Type::kUntagged || !r.status) {
      greeting_err = MakeNetError("read", transport->address(),
                                  NewError("the server did not start with a greeting"));
    } else if (r.status->kind == StatusKind::kBye) {
      greeting_err = MakeError<StatusError>(*r.status);
    } else if (r.status->kind != StatusKind::kOk && r.status->kind != StatusKind::kPreauth) {
      greeting_err = MakeNetError("read", transport->address(),
                                  NewError("the server did not start with a greeting"));
    } else if (r.status->code && r.status->code->Is("CAPABILITY")) {
      SetCaps(r.status->code->capabilities);
    }
  }
  greeting_cv.notify_all();
}

void Conn::OnTagged(Response& r) {
  std::lock_guard lk(mu);
  auto it =
      std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p->tag == r.tag; });
  if (it == pending.end()) return;
  std::shared_ptr<Pending> p = *it;
  const StatusResponse& st = *r.status;
  if (st.code && st.code->Is("CAPABILITY")) {
    SetCaps(st.code->capabilities);
  } else if (p->kind == Kind::kLogin && st.kind == StatusKind::kOk &&
             p->caps_generation == caps_generation) {
    // What the server offered before the login no longer holds.
    caps = CapabilitySet();
    caps_known = false;
    ++caps_generation;
  }
  p->reply = st;
  CompleteLocked(p, st.kind == StatusKind::kOk ? Error() : MakeError<StatusError>(st));
}

void Conn::OnUntaggedStatus(const StatusResponse& st) {
  bool overflow = false;
  {
    std::lock_guard lk(mu);
    if (st.code) {
      const ResponseCode& code = *st.code;
      if (code.Is("CAPABILITY")) {
        SetCaps(code.capabilities);
      } else if (code.Is("NOTIFICATIONOVERFLOW")) {
        overflow = true;
      } else if (auto p = Oldest(Kind::kSelect)) {
        if (code.Is("UIDVALIDITY")) p->select.uid_validity = code.uid_validity;
        if (code.Is("HIGHESTMODSEQ")) p->select.highest_mod_seq = code.mod_seq;
        if (code.Is("NOMODSEQ")) p->select.no_mod_seq = true;
      }
    }
  }
  if (overflow && opts.handler.NotificationOverflow) opts.handler.NotificationOverflow();
}

void Conn::OnFetch(FetchData f) {
  if (!f.uid) return;
  std::lock_guard lk(mu);
  std::shared_ptr<Pending> best;
  int best_score = -1;
  for (const auto& p : pending) {
    if (p->kind != Kind::kFetch || !p->uids || !p->uids->Contains(*f.uid)) continue;
    // A result without the items a command asked for is not its answer (an
    // unsolicited flag update during a body fetch, say).
    if ((p->wants_body && f.bodies.empty()) || (p->wants_flags && !f.flags)) continue;
    int score = (p->wants_body ? 2 : 0) + (p->wants_flags && f.flags ? 1 : 0);
    // A server may run alike commands at once and answer both before either
    // ends: a command that already has this UID's result leaves the next one
    // to a command still waiting for it.
    score = score * 2 + (p->fetched_uids.contains(*f.uid) ? 0 : 1);
    if (score > best_score) {
      best = p;
      best_score = score;
    }
  }
  if (!best) return;
  best->fetched_uids.insert(*f.uid);
  best->fetches.push_back(std::move(f));
  best->cv.notify_all();
}

void Conn::SetCaps(std::vector<std::string> names) {
  caps = CapabilitySet(std::move(names));
  caps_known = true;
  ++caps_generation;
}

std::shared_ptr<Pending> Conn::Oldest(Kind kind) {
  for (const auto& p : pending) {
    if (p->kind == kind) return p;
  }
  return nullptr;
}

}  // namespace vellmoor::imapclient::detail
