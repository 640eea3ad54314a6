// The six single-message operations. Each takes its steps in one order (IMAP,
// then Maildir, then the status repository) and logs only DEBUG lines; the
// applier logs and counts failures.
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "lib/base/crashpoint.h"
#include "lib/base/path.h"
#include "lib/base/sha256.h"
#include "src/sync/applier.h"
#include "src/sync/errors.h"
#include "src/sync/status_writer.h"
#include "src/sync/sync.h"
#include "src/sync/young.h"

namespace vellmoor::sync {
namespace {

// The content one APPEND carries at most, beyond its first message, on a
// server that takes several messages per command.
constexpr std::size_t kAppendBytes = std::size_t{1} << 20;

}  // namespace

namespace {

// The header lines of a message (up to the blank line, each with its CRLF)
// and its body; no header block when there is no blank line.
struct Parts {
  std::vector<std::string_view> headers;
  std::string_view body;
  bool split = false;
};

Parts Split(std::string_view m) {
  Parts p;
  std::size_t at = 0;
  while (at < m.size()) {
    const std::size_t eol = m.find("\r\n", at);
    if (eol == std::string_view::npos) break;
    if (eol == at) {
      p.body = m.substr(at + 2);
      p.split = true;
      return p;
    }
    p.headers.push_back(m.substr(at, eol + 2 - at));
    at = eol + 2;
  }
  return Parts{};
}

}  // namespace

bool sameMessage(std::string_view local, std::string_view server) {
  if (local == server) return true;
  const Parts l = Split(local);
  const Parts s = Split(server);
  if (!l.split || !s.split || l.body != s.body || l.headers.size() > s.headers.size()) {
    return false;
  }
  std::multiset<std::string_view> have(s.headers.begin(), s.headers.end());
  for (std::string_view h : l.headers) {
    auto it = have.find(h);
    if (it == have.end()) return false;
    have.erase(it);
  }
  return true;
}

class Syncer::earliestTime {
 public:
  void Offer(WallTime at, bool remote) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!at_ || at < *at_) at_ = at;
    remote_ = remote_ || remote;
  }
  std::optional<WallTime> Get() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return at_;
  }
  bool Remote() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return remote_;
  }

 private:
  Mutex mu_;
  std::optional<WallTime> at_ GUARDED_BY(mu_);
  bool remote_ GUARDED_BY(mu_) = false;
};

Syncer::Syncer(std::shared_ptr<imap::Client> client, maildir::Maildir maildir,
               status::Repository* status, std::string mailbox, log::Logger logger)
    : client_(std::move(client)),
      maildir_(std::move(maildir)),
      status_(status),
      mailbox_(std::move(mailbox)),
      logger_(std::move(logger)),
      writer_(std::make_unique<statusWriter>(status)),
      lookAgain_(std::make_unique<earliestTime>()) {}

Syncer::~Syncer() = default;
Syncer::Syncer(Syncer&&) noexcept = default;
Syncer& Syncer::operator=(Syncer&&) noexcept = default;

std::int64_t Syncer::recorded() const { return writer_->Recorded(); }

std::optional<WallTime> Syncer::lookAgainAt() const { return lookAgain_->Get(); }

bool Syncer::lookAgainRemote() const { return lookAgain_->Remote(); }

void Syncer::lookAgain(WallTime at, bool remote) const { lookAgain_->Offer(at, remote); }

Syncer New(std::shared_ptr<imap::Client> client, maildir::Maildir maildir,
           status::Repository* status, std::string mailbox, log::Logger logger) {
  return Syncer(std::move(client), std::move(maildir), status, std::move(mailbox),
                std::move(logger));
}

bool Syncer::storedInCur(const flags::FlagList& flags) {
  return std::find(flags.begin(), flags.end(), flags::kSeen) != flags.end();
}

std::string Syncer::storedPath(const std::string& filename, const flags::FlagList& flags) const {
  return maildir_.PathOf(storedInCur(flags), filename);
}

Error Syncer::downloadMessage(const conc::Scope& scope,
                              const std::shared_ptr<imap::SelectedClient>& handle, UID uid,
                              folderDelta* delta) const {
  auto fetched = fetchWhole(scope, handle, uid);
  if (!fetched) return fetched.error();
  downloadStep st = std::move(prepareDownloads({{uid, fetched->Flags}}).front());
  if (st.err) return st.err;
  return storeDownload(st, *fetched->Body, delta);
}

Result<imap::MessageWithBody> Syncer::fetchWhole(
    const conc::Scope& scope, const std::shared_ptr<imap::SelectedClient>& handle, UID uid) const {
  auto fetched = handle->FetchMessage(scope, uid);
  if (!fetched) return Fail(Wrapf(fetched.error(), "failed to fetch message {}", uid));
  // A NIL or missing body section is not an empty message: storing it would
  // replace the message with nothing on both sides once the file is recorded.
  if (!fetched->Body) return Fail(Wrapf(ErrNoMessageBody, "failed to fetch message {}", uid));
  return fetched;
}

std::vector<Syncer::downloadStep> Syncer::prepareDownloads(
    std::vector<std::pair<UID, flags::FlagList>> messages) const {
  std::vector<downloadStep> steps(messages.size());
  std::vector<status::Repository::MessageWrite> notes;
  std::vector<std::size_t> noted;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    downloadStep& st = steps[i];
    const UID uid = messages[i].first;
    auto name = maildir_.generateFilename(uid, messages[i].second);
    if (!name) {
      st.err =
          Wrapf(Wrap(name.error(), "failed to generate filename"), "failed to add message {}", uid);
      continue;
    }
    // Noted first: a file stored without its row would be taken for a new
    // local message at the next start and appended as a second copy.
    st.op.kind = status::PendingOp::Kind::kDownload;
    st.op.uid = uid;
    st.op.filename = std::move(*name);
    st.op.newFlags = std::move(messages[i].second);
    notes.push_back({status::Repository::MessageWrite::Kind::kPend, mailbox_, 0, {}, {}, st.op});
    noted.push_back(i);
  }
  std::vector<Error> errs = writer_->WriteAll(std::move(notes));
  for (std::size_t n = 0; n < noted.size(); ++n) {
    if (errs[n]) steps[noted[n]].err = Wrap(errs[n], "failed to update status");
  }
  return steps;
}

Error Syncer::finishDownload(const conc::Scope& scope,
                             const std::shared_ptr<imap::SelectedClient>& handle,
                             const downloadStep& st, folderDelta* delta) const {
  if (st.err) return st.err;
  auto fetched = fetchWhole(scope, handle, st.op.uid);
  if (!fetched) {
    writer_->Settle(mailbox_, st.op).Ignore();  // nothing stored
    return fetched.error();
  }
  return storeDownload(st, *fetched->Body, delta);
}

Error Syncer::storeDownload(const downloadStep& st, std::string_view body,
                            folderDelta* delta) const {
  CrashPoint("download-noted");
  const status::PendingOp& op = st.op;
  const UID uid = op.uid;
  if (Error err = maildir_.AddAs(op.filename, op.newFlags, body)) {
    writer_->Settle(mailbox_, op).Ignore();  // nothing stored; a leftover is settled later
    return Wrapf(err, "failed to add message {}", uid);
  }
  CrashPoint("download-linked");

  if (Error err = writer_->Add(mailbox_, uid, op.filename, op.newFlags, &op)) {
    // Without a row the file would look like a new local message, and the
    // local scan would append a second copy to the server. Removing it lets
    // the next remote scan download the message once more.
    Error undo = maildir_.Delete(storedPath(op.filename, op.newFlags));
    if (!undo) {
      logger_.Debug("Removed downloaded file after failed status update", {{"uid", uid}});
      writer_->Settle(mailbox_, op).Ignore();
    } else if (delta != nullptr) {
      delta->unknown();
    }
    return WithUndo(Wrap(err, "failed to update status"), undo, "remove the downloaded file");
  }
  if (delta != nullptr) delta->added(storedInCur(op.newFlags), op.filename);
  logger_.Debug("Downloaded message", {{"uid", uid}, {"size", body.size()}});
  return Error();
}

Error Syncer::uploadMessage(const conc::Scope& scope,
                            const std::shared_ptr<imap::SelectedClient>& handle,
                            const std::string& filename, const maildir::Message& message,
                            appendLedger* ledger) const {
  return std::move(uploadMessages(scope, handle, {upload{filename, message}}, ledger).front());
}

// One file of an APPEND, read and about to be sent.
struct Syncer::staged {
  std::size_t index = 0;  // into the files of uploadMessages
  status::FileStamp before;
  bool young = false;    // may still have been written to when it was read
  Error noted;           // the note to look at it again, when young
  std::size_t size = 0;  // as read, before the line endings were made CRLF
  std::string wire;      // as sent
  status::PendingOp op;
  UID uid = 0;
};

std::vector<Error> Syncer::uploadMessages(const conc::Scope& scope,
                                          const std::shared_ptr<imap::SelectedClient>& handle,
                                          const std::vector<upload>& files,
                                          appendLedger* ledger) const {
  std::vector<Error> results(files.size());
  // File k read and staged for its APPEND; its failure goes to results[k].
  auto stage = [&](std::size_t k) -> std::optional<staged> {
    // Once the synchronisation is cut off, the rest is not even read.
    if (Error err = scope.Err()) {
      results[k] = err;
      return std::nullopt;
    }
    const maildir::Message& m = files[k].message;
    auto before = StampOf(m.Filename);
    auto content = maildir_.ReadFile(m.Filename);
    if (!content || !before) {
      results[k] = Wrapf(content ? before.error() : content.error(),
                         "failed to read local message {}", m.Filename);
      return std::nullopt;
    }
    const WallTime now = std::chrono::system_clock::now();
    // Created a moment ago and not written yet (cp and download tools make
    // the file first): not a message, and no server takes it. It is looked
    // at again once it has been left alone.
    if (content->empty() && Young(*before, now)) {
      results[k] = ErrFileStillEmpty;
      lookAgain(ModifiedAt(*before) + kStill);
      return std::nullopt;
    }
    staged st;
    st.index = k;
    st.before = *before;
    st.young = Young(*before, now);
    st.size = content->size();
    st.wire = imap::NormalizeCRLF(std::move(*content));
    // Noted first: a message appended without its row (the process died,
    // or the reply was lost with the connection) would be downloaded as a
    // second copy, and the file uploaded again. The next synchronisation
    // finds it by this digest among the messages that appeared since this
    // HIGHESTMODSEQ.
    st.op.kind = status::PendingOp::Kind::kUpload;
    st.op.filename = files[k].filename;
    st.op.newFlags = m.Flags;
    st.op.modSeq = ledger != nullptr ? ledger->modSeqFloor() : 0;
    st.op.digest = Sha256Hex(st.wire);
    st.op.size = st.wire.size();
    st.op.notedAt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return st;
  };
  auto append = [&](std::vector<staged> chunk) {
    for (auto& [k, err] : appendChunk(scope, handle, files, std::move(chunk), ledger)) {
      results[k] = std::move(err);
    }
  };
  // One APPEND for as many of the files as fit a bound of their content, or
  // just one when the server appends one message per command.
  const bool many = client_->CanAppendMany();
  std::size_t next = 0;
  // Once an APPEND has lost the connection, the files after it are neither
  // noted nor sent: nothing of them reached the server, and the next run
  // need not wait for them to appear there.
  Error lost;
  while (next < files.size()) {
    if (lost) {
      results[next++] = lost;
      continue;
    }
    std::vector<staged> chunk;
    std::size_t bytes = 0;
    while (next < files.size() && (chunk.empty() || (many && bytes < kAppendBytes))) {
      if (std::optional<staged> st = stage(next++)) {
        bytes += st->wire.size();
        chunk.push_back(std::move(*st));
      }
    }
    std::vector<std::size_t> sent;
    for (const staged& st : chunk) sent.push_back(st.index);
    append(std::move(chunk));
    // The server refuses a command of several messages as a whole and then
    // stores none of them: one message it will not take (an empty one, say)
    // must not keep the others out at every scan, so each is tried alone.
    if (sent.size() > 1 &&
        std::ranges::all_of(sent, [&](std::size_t k) { return imap::IsRefusal(results[k]); })) {
      for (std::size_t k : sent) {
        if (std::optional<staged> st = stage(k)) append({std::move(*st)});
      }
    }
    for (std::size_t k : sent) {
      if (imap::IsRetriableError(results[k]) && !imap::IsRefusal(results[k])) lost = results[k];
    }
  }
  return results;
}

std::vector<std::pair<std::size_t, Error>> Syncer::appendChunk(
    const conc::Scope& scope, const std::shared_ptr<imap::SelectedClient>& handle,
    const std::vector<upload>& files, std::vector<staged> chunk, appendLedger* ledger) const {
  using Kind = status::Repository::MessageWrite::Kind;
  std::vector<std::pair<std::size_t, Error>> results;
  auto note = [&](Kind kind, const staged& st) {
    return status::Repository::MessageWrite{kind, mailbox_, 0, {}, {}, st.op};
  };
  // Keeps the files whose `Error` is success, and those files' results.
  auto keep = [&](std::vector<Error> errs, const auto& context) {
    std::vector<staged> left;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (errs[i]) {
        results.emplace_back(chunk[i].index, context(errs[i], chunk[i]));
      } else {
        left.push_back(std::move(chunk[i]));
      }
    }
    chunk = std::move(left);
  };

  std::vector<status::Repository::MessageWrite> notes;
  for (const staged& st : chunk) notes.push_back(note(Kind::kPend, st));
  keep(writer_->WriteAll(std::move(notes)),
       [](const Error& err, const staged&) { return Wrap(err, "failed to update status"); });
  if (chunk.empty()) return results;
  for (std::size_t i = 0; i < chunk.size(); ++i) CrashPoint("upload-noted");

  std::vector<imap::Client::Appended> messages;
  for (staged& st : chunk) messages.push_back({st.op.newFlags, std::move(st.wire)});
  Result<std::vector<UID>> appended;
  if (ledger != nullptr) {
    ReaderLock hold(ledger->appendMu());
    appended = client_->AppendMessages(scope, mailbox_, std::move(messages));
    if (appended) {
      for (UID uid : *appended) {
        if (uid != 0) ledger->claim(uid);
      }
    }
  } else {
    appended = client_->AppendMessages(scope, mailbox_, std::move(messages));
  }
  if (!appended) {
    // Refused: nothing was stored. Any other failure (a lost connection) may
    // have come after the server stored them; the entries stay for the next
    // run.
    if (imap::IsRefusal(appended.error())) {
      std::vector<status::Repository::MessageWrite> settles;
      for (const staged& st : chunk) settles.push_back(note(Kind::kSettle, st));
      writer_->WriteAll(std::move(settles));
    }
    for (const staged& st : chunk) {
      results.emplace_back(st.index, Wrap(appended.error(), "failed to append message"));
    }
    return results;
  }
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    CrashPoint("upload-appended");
    chunk[i].uid = (*appended)[i];
  }

  std::vector<Error> checked(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    staged& st = chunk[i];
    const upload& f = files[st.index];
    if (st.uid == 0) {
      // No APPENDUID: a row with UID 0 would name no server message, and
      // leaving the file without a row would upload it again at every scan.
      auto found = ledger != nullptr ? recoverAppendedUID(scope, handle, f.message.Filename,
                                                          f.message.Flags, *ledger)
                                     : Result<appendFound>(appendFound{});
      if (!found) {
        checked[i] = Wrap(found.error(), "failed to append message");
        continue;
      }
      if (found->uid == 0) {
        // Stored, under a UID nothing tells: never upload the file again,
        // and never take a message that arrives later for its copy.
        st.op.landed = true;
        st.op.uidNext = found->uidNext;
        writer_->Pend(mailbox_, st.op).Ignore();
        logger_.Warn("Uploaded message not found on the server; it is not uploaded again",
                     {{"mailbox", mailbox_}, {"filename", f.filename}});
        checked[i] = Wrap(ErrAppendUIDUnknown, "failed to append message");
        continue;
      }
      st.uid = found->uid;
    }
    // A file still being written (copied straight into new rather than
    // delivered through tmp) or replaced meanwhile: the server's copy is not
    // what the file holds, and once recorded it would never be sent again. A
    // file that is gone was renamed or deleted, which the next scan sees.
    auto after = StampOf(f.message.Filename);
    if (st.before.size != st.size || (after && *after != st.before)) {
      // The note goes with the copy: one left behind (the connection lost,
      // the synchronisation cut off) is found by the next run, which sees
      // that it holds what the file no longer does and deletes it then.
      if (Error undo = withdrawCopy(scope, handle, st.uid, f.filename, f.message.Flags)) {
        checked[i] = Wrap(undo, "failed to delete the appended message of a changed file");
        continue;
      }
      writer_->Settle(mailbox_, st.op).Ignore();
      logger_.Debug("Deleted appended message of a changed file", {{"uid", st.uid}});
      // Nothing in the folder may change again to bring the file back to a
      // scan: it is looked at once it has been left alone.
      if (after) lookAgain(ModifiedAt(*after) + kStill);
      checked[i] = ErrFileChanged;
    }
  }
  keep(std::move(checked), [](const Error& err, const staged&) { return err; });

  // A server names a UID only once: one that is recorded already belongs to
  // another message, whose row must stay as it is.
  //
  // A file read while it may still have been written to is looked at again
  // once it has been left alone: the note of that is written with its row, in
  // one transaction, so that the row of a file cut short is never left
  // without it. (A note whose row failed names a UID that is not this file's
  // row, and is forgotten when it is looked at.)
  std::vector<status::Repository::MessageWrite> rows;
  for (const staged& st : chunk) {
    const upload& f = files[st.index];
    rows.push_back({Kind::kAddNew, mailbox_, st.uid, f.filename, f.message.Flags, st.op});
    if (st.young) {
      rows.push_back({Kind::kPend, mailbox_, 0, {}, {}, CheckNote(st.uid, f.filename, st.before)});
    }
  }
  std::vector<Error> written = writer_->WriteAll(std::move(rows));
  std::vector<Error> recorded(chunk.size());
  for (std::size_t i = 0, at = 0; i < chunk.size(); ++i) {
    recorded[i] = std::move(written[at++]);
    if (chunk[i].young) chunk[i].noted = std::move(written[at++]);
  }
  keep(std::move(recorded), [&](const Error& err, const staged& st) {
    if (Is(err, status::ErrUIDRecorded)) {
      // The server's reply cannot be trusted, and deleting that UID to undo
      // the append would delete the other message. The pending entry stays:
      // the next run looks for the message by its content.
      return Wrap(err, "failed to update status");
    }
    // Without a row the server's copy would look like a new server message,
    // and the remote scan would download a second copy. Deleting it lets the
    // next local scan upload the file once more.
    Error undo = handle->DeleteMessage(scope, st.uid);
    if (!undo) {
      logger_.Debug("Deleted appended message after failed status update", {{"uid", st.uid}});
      writer_->Settle(mailbox_, st.op).Ignore();
    }
    return WithUndo(Wrap(err, "failed to update status"), undo, "delete the appended message");
  });
  for (const staged& st : chunk) {
    logger_.Debug("Uploaded message", {{"uid", st.uid}, {"size", st.size}});
    if (st.young) lookAgain(ModifiedAt(st.before) + kStill);
    // Recorded, and never looked at again: what the server holds may be
    // part of the file.
    results.emplace_back(st.index, Wrap(st.noted, "failed to update status"));
  }
  return results;
}

Result<Syncer::appendFound> Syncer::recoverAppendedUID(
    const conc::Scope& scope, const std::shared_ptr<imap::SelectedClient>& handle,
    const std::string& path, const flags::FlagList& flags, appendLedger& ledger) const {
  // Exclusive: no other append of this phase is in flight now, and every one
  // that completed has claimed its UID.
  WriterLock hold(ledger.appendMu());
  // Read again rather than keep a copy of every upload for this rare case.
  auto content = maildir_.ReadFile(path);
  if (!content) return Fail(Wrapf(content.error(), "failed to read local message {}", path));
  const std::string wanted = imap::NormalizeCRLF(std::move(*content));

  auto changed = ledger.modSeqFloor() != 0 ? handle->FetchChangesSince(scope, ledger.modSeqFloor())
                                           : handle->ListMessages(scope);
  if (!changed) return Fail(Wrap(changed.error(), "failed to look for the appended message"));
  std::vector<UID> unclaimed;
  for (const auto& [uid, m] : *changed) {
    if (!ledger.claimed(uid)) unclaimed.push_back(uid);
  }
  auto recorded = status_->FilterRecordedUIDs(scope, mailbox_, unclaimed);
  if (!recorded) return Fail(Wrap(recorded.error(), "failed to look for the appended message"));
  const std::unordered_set<UID> known(recorded->begin(), recorded->end());

  // Newest first (the message was appended a moment ago), and those with the
  // flags it was appended with before the others: two files of the same
  // content must not swap their flags.
  std::vector<UID> candidates;
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = unclaimed.rbegin(); it != unclaimed.rend(); ++it) {
      if (known.contains(*it)) continue;
      const bool same = flags::SameSet(changed->at(*it).Flags, flags);
      if (same == (pass == 0)) candidates.push_back(*it);
    }
  }
  // The same bytes first; then the same message as the server may have
  // stored it, with header lines of its own added.
  std::optional<UID> close;
  for (UID uid : candidates) {
    auto m = handle->FetchMessage(scope, uid);
    if (!m) {
      if (Is(m.error(), imap::ErrMessageNotFound)) continue;  // expunged meanwhile
      return Fail(Wrap(m.error(), "failed to look for the appended message"));
    }
    if (!m->Body) continue;
    if (*m->Body == wanted) {
      close = uid;
      break;
    }
    if (!close && sameMessage(wanted, *m->Body)) close = uid;
  }
  // A server that rewrote the message beyond that: the one message that
  // appeared since the selection and is nobody else's can only be this one.
  if (!close && candidates.size() == 1) {
    close = candidates.front();
    logger_.Debug("Taking the only new message for the appended one", {{"uid", *close}});
  }
  if (!close) {
    // Stored before that listing: below every UID the server gives from now
    // on. Its UIDNEXT says so also for a server whose listing lags behind what
    // it has stored; the listing, for one that does not answer.
    UID next = changed->empty() ? 1 : changed->rbegin()->first + 1;
    if (auto st = client_->Status(scope, mailbox_); st && st->uid_next) {
      next = std::max<UID>(next, *st->uid_next);
    }
    return appendFound{0, next};
  }
  ledger.claim(*close);
  logger_.Debug("Found appended message by content", {{"uid", *close}});
  return appendFound{*close, 0};
}

Error Syncer::updateRemoteFlags(const conc::Scope& scope,
                                const std::shared_ptr<imap::SelectedClient>& handle, UID uid,
                                const std::string& filename, const flags::FlagList& oldFlags,
                                const flags::FlagList& newFlags, std::uint64_t modSeq) const {
  const flags::FlagDiff d = flags::Diff(oldFlags, newFlags);
  logger_.Debug("Flag change detected, updating remote",
                {{"uid", uid}, {"new_filename", filename}});
  // Noted first when something is stored: with the server changed and the
  // row not, the next start would read the row as a local change still to
  // send, and undo what the user did on the server meanwhile.
  std::optional<status::PendingOp> op;
  if (!d.ToAdd.empty() || !d.ToRemove.empty()) {
    op.emplace();
    op->kind = status::PendingOp::Kind::kRemoteFlags;
    op->uid = uid;
    op->filename = filename;
    op->oldFlags = oldFlags;
    op->newFlags = newFlags;
    op->modSeq = modSeq;
    if (Error err = writer_->Pend(mailbox_, *op)) {
      return Wrapf(err, "failed to update status flags for UID {}", uid);
    }
    CrashPoint("remote-flags-noted");
  }
  if (Error err = handle->UpdateFlags(scope, uid, d.ToAdd, d.ToRemove)) {
    // A refused single STORE changed nothing. A lost reply, or a refusal of
    // the removals after the additions were stored, is for the next run to
    // settle against the server.
    const bool oneStore = d.ToAdd.empty() || d.ToRemove.empty();
    if (op && oneStore && imap::IsRefusal(err)) writer_->Settle(mailbox_, *op).Ignore();
    return Wrapf(err, "failed to update remote flags for UID {}", uid);
  }
  CrashPoint("remote-flags-stored");
  if (Error err = writer_->UpdateFlags(mailbox_, uid, filename, flags::Apply(oldFlags, d),
                                       op ? &*op : nullptr)) {
    return Wrapf(err, "failed to update status flags for UID {}", uid);
  }
  logger_.Debug("Updated flags to remote", {{"uid", uid}, {"diff", d}});
  return Error();
}

Error Syncer::updateLocalFlags(UID uid, const std::string& filename,
                               const flags::FlagList& oldFlags, const flags::FlagList& newFlags,
                               folderDelta* delta) const {
  std::vector<localFlagStep> steps =
      prepareLocalFlags({flagChange{uid, filename, oldFlags, newFlags}}, delta);
  return finishLocalFlags(steps.front(), delta);
}

std::vector<Syncer::localFlagStep> Syncer::prepareLocalFlags(std::vector<flagChange> changes,
                                                             folderDelta* delta) const {
  std::vector<localFlagStep> steps(changes.size());
  std::vector<status::Repository::MessageWrite> notes;
  std::vector<std::size_t> noted;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    localFlagStep& st = steps[i];
    st.change = std::move(changes[i]);
    const flagChange& c = st.change;
    st.d = flags::Diff(c.oldFlags, c.newFlags);
    logger_.Debug("Flag change detected, updating local", {{"filename", c.filename}});
    auto path = maildir_.ResolveAbsPath(c.filename);
    if (!path) {
      // Deleted locally (or the process died between the two commands of
      // deleting it on the server), most likely: the local scan deletes the
      // message on the server. Failing here would fail the remote scan at
      // every run, and with it every task that would run that local scan
      // after it. Yet the change is kept for the next remote scan, in case
      // the file only escaped the look-up. A folder without cur or new is no
      // deletion. Either way the folder is not what its print says.
      if (delta != nullptr) delta->unknown();
      st.err = Wrapf(path.error(), "failed to resolve absolute path for {}", c.filename);
      if (Is(path.error(), ErrNotExist)) {
        auto state = maildir_.State();
        if (state && state->complete()) st.err = ErrLocalFileMissing;
      }
      continue;
    }
    st.path = std::move(*path);
    st.current = path::Base(st.path);
    const std::string renamed = maildir::Maildir::NameWithFlags(st.current, st.d);
    if (renamed == st.current) continue;
    // Noted first when the file is renamed: with the file renamed and the
    // row not, the next start would read the file as a local change still to
    // send, and undo what the user did on the server meanwhile.
    st.op.emplace();
    st.op->kind = status::PendingOp::Kind::kLocalFlags;
    st.op->uid = c.uid;
    st.op->filename = st.current;
    st.op->newFilename = renamed;
    st.op->oldFlags = c.oldFlags;
    st.op->newFlags = c.newFlags;
    notes.push_back({status::Repository::MessageWrite::Kind::kPend, mailbox_, 0, {}, {}, st.op});
    noted.push_back(i);
  }
  // The notes of all of them in one write.
  std::vector<Error> errs = writer_->WriteAll(std::move(notes));
  for (std::size_t n = 0; n < noted.size(); ++n) {
    localFlagStep& st = steps[noted[n]];
    if (errs[n]) {
      st.err = Wrapf(errs[n], "failed to update status flags for UID {}", st.change.uid);
    } else {
      CrashPoint("local-flags-noted");
    }
  }
  return steps;
}

Error Syncer::finishLocalFlags(const localFlagStep& st, folderDelta* delta) const {
  if (st.err) return st.err;
  const flagChange& c = st.change;
  auto done = maildir_.UpdateFlags(st.path, st.d);
  if (!done) {
    if (st.op) writer_->Settle(mailbox_, *st.op).Ignore();  // nothing renamed
    if (delta != nullptr) delta->unknown();
    return Wrapf(done.error(), "failed to update local flags for UID {}", c.uid);
  }
  CrashPoint("local-flags-renamed");
  if (Error err = writer_->UpdateFlags(mailbox_, c.uid, *done, flags::Apply(c.oldFlags, st.d),
                                       st.op ? &*st.op : nullptr)) {
    if (delta != nullptr) delta->unknown();
    return Wrapf(err, "failed to update status flags for UID {}", c.uid);
  }
  if (delta != nullptr && *done != st.current) {
    const bool cur = path::Base(path::Dir(st.path)) == "cur";
    delta->removed(cur, st.current);
    delta->added(cur, *done);
  }
  logger_.Debug("Updated flags from remote",
                {{"uid", c.uid}, {"diff", st.d}, {"new_filename", *done}});
  return Error();
}

Error Syncer::deleteRemoteMessage(const conc::Scope& scope,
                                  const std::shared_ptr<imap::SelectedClient>& handle,
                                  UID uid) const {
  if (Error err = handle->DeleteMessage(scope, uid)) {
    return Wrapf(err, "failed to delete remote message {}", uid);
  }
  if (Error err = writer_->Remove(mailbox_, uid)) return Wrap(err, "failed to update status");
  logger_.Debug("Deleted remote message", {{"uid", uid}});
  return Error();
}

Result<bool> Syncer::deleteLocalMessage(const conc::Scope& scope, UID uid, folderDelta* delta,
                                        const status::PendingOp* check) const {
  // How many times the file may turn out renamed between its look-up and its
  // removal before the deletion is given up for this time.
  constexpr int kAttempts = 3;
  auto row = status_->GetByUID(scope, mailbox_, uid);
  if (!row) return Fail(Wrapf(row.error(), "failed to get status for UID {}", uid));
  if (!*row) {
    logger_.Debug("Message was already deleted.", {{"uid", uid}});
    return false;
  }
  const std::string& recorded = (*row)->Filename;
  // The file removed, when one was. A file found gone, or renamed by someone
  // else before it could be removed, changed the folder in a way its print
  // does not know of.
  std::optional<std::string> unlinked;
  for (int attempt = 1;; ++attempt) {
    auto path = maildir_.ResolveAbsPath(recorded);
    if (!path) {
      if (delta != nullptr) delta->unknown();
      if (!Is(path.error(), ErrNotExist)) {
        return Fail(Wrapf(path.error(), "failed to resolve absolute path for {}", recorded));
      }
      logger_.Debug("Local message file already deleted", {{"uid", uid}});
      break;
    }
    // Uploaded while it may still have been written to. Its copy went
    // (another client moved or deleted it, a filter perhaps, within seconds);
    // whether the file holds more than the copy did is told once it has been
    // left alone. Until then nothing is decided: the row and the note stay,
    // and the server's side is looked at again too, where the copy is still
    // gone. A file that changed since it was read holds what the server never
    // had: deleting it would lose the message on both sides, so it stays and
    // is uploaded as a new message. One left alone as it was read is deleted:
    // the copy was the whole of it, and the move or the deletion is honoured.
    if (check != nullptr) {
      const WallTime now = std::chrono::system_clock::now();
      auto stamp = StampOf(*path);
      if (stamp && Young(*stamp, now)) {
        lookAgain(ModifiedAt(*stamp) + kStill, /*remote=*/true);
        logger_.Debug(
            "Server copy of a file that may still be being written is gone; deciding "
            "once it is left alone",
            {{"uid", uid}, {"path", *path}});
        return Fail(ErrFileNotLeftAlone);
      }
      if (stamp && *stamp != check->stamp) {
        if (Error err = writer_->Remove(mailbox_, uid, check)) {
          return Fail(Wrap(err, "failed to update status"));
        }
        if (delta != nullptr) delta->unknown();
        lookAgain(now);
        logger_.Info(
            "Server copy of a file written after its upload is gone; keeping the file, "
            "which is uploaded again",
            {{"uid", uid}, {"path", *path}});
        return false;
      }
    }
    Error err = maildir_.Delete(*path);
    if (!err) {
      logger_.Debug("Deleted local message", {{"uid", uid}});
      unlinked = std::move(*path);
      break;
    }
    if (delta != nullptr) delta->unknown();
    if (!Is(err, ErrNotExist)) return Fail(Wrapf(err, "failed to delete local message {}", uid));
    // Gone from where it was found: a mail reader moved it from new to cur or
    // changed its letters meanwhile, most likely. Taken for deleted, the file
    // would stay without a row and go back to the server as a new message; so
    // it is looked for again, and only a file found nowhere is deleted
    // already. One that moves again and again keeps its row: the next scan
    // decides anew.
    if (attempt == kAttempts) {
      return Fail(
          Errorf("failed to delete local message {}: file renamed {} times while being "
                 "removed (last found at {})",
                 uid, kAttempts, *path));
    }
  }
  if (Error err = writer_->Remove(mailbox_, uid, check)) {
    if (delta != nullptr) delta->unknown();
    return Fail(Wrap(err, "failed to update status"));
  }
  if (delta != nullptr && unlinked) {
    delta->removed(path::Base(path::Dir(*unlinked)) == "cur", path::Base(*unlinked));
  }
  return true;
}

}  // namespace vellmoor::sync
