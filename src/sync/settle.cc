// Finishing the operations that an earlier run left half-done.
//
// Every operation that changes one side notes itself as pending before its
// change and removes the note with its row (operations.cc). A note found here
// belongs to an operation that ended in between: the process died, or the
// reply to its command was lost with the connection. Each is decided from
// what the two sides show now, so that the change is recorded when it was
// made and forgotten when it was not, never made a second time. Where what a
// side shows cannot tell a change never made from one made and then taken
// back (by the user, or by another client), it is taken as never made, and
// made again: a mail client touching a message in between (moving it from new
// to cur, setting a keyword) is common, taking back exactly the change in
// flight within those seconds is rare.
//
//   download      the file stored under its name, or under its unique prefix
//                 (renamed since): recorded with the flags it was stored with;
//                 no file: forgotten (the next remote scan downloads it).
//   local flags   the file showing the whole of the rename's own change (its
//                 old name's letters against its new name's) as the rename
//                 left it: renamed, recorded with the server's flags; else
//                 (part of it, or none) forgotten (the next remote scan
//                 renames it). A move from new to cur or a new change time
//                 is no change of flags.
//   remote flags  what the server shows of the change, on a message changed
//                 since the HIGHESTMODSEQ noted before the STORE, is recorded
//                 as stored; else forgotten (the next local scan sends the
//                 difference again).
//   upload        a message without a row that appeared on the server since
//                 the noted HIGHESTMODSEQ and holds the file's content (ruled
//                 out by its size before its content is fetched): recorded as
//                 the file's copy, while the file still holds what was sent;
//                 a copy of what it no longer holds (read while still being
//                 written, or replaced since): deleted on the server (what
//                 other clients changed of its flags carried to the file
//                 first, withdrawCopy), then forgotten; none, also once the
//                 upload is some seconds old (a server may still be storing
//                 it): forgotten. Forgotten, the file is uploaded as it is by
//                 the next local scan.
//
//   check         (no operation cut short: a file uploaded while it may still
//                 have been written to, young.h) the file gone, or its row:
//                 forgotten; modified less than kStill ago: kept, and looked
//                 at again then; left alone since, as it was read: forgotten;
//                 else what other clients changed of its server copy's flags
//                 is carried to the file, the copy deleted, and its row
//                 removed with the note, for the local scan to upload the
//                 file whole. (A remote scan that finds the copy gone waits
//                 while the file is young, then keeps it when it is no longer
//                 as it was read, and deletes it when it is: the copy was the
//                 whole message, moved or deleted by another client;
//                 deleteLocalMessage.)
//
// Recorded with the flags of the moment of the operation, the row is the
// common ancestor again, so what the user changed on either side since is
// carried over by the scans that follow, in its own direction.
//
// An upload that the server stored under a UID it did not name and whose copy
// could not be told (a server that rewrites what it stores) is no operation
// cut short: its note stays, so that the file is never uploaded again, until
// the remote scan meets the copy among the messages without a row
// (adoptUploads) and records it for the file instead of downloading it. Only
// a message below the UIDNEXT noted when the upload was found stored can be
// that copy; one that no search can tell comes down as a message of its own,
// and the note stays as long as its file does.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "lib/base/crashpoint.h"
#include "lib/base/path.h"
#include "lib/base/sha256.h"
#include "src/sync/status_writer.h"
#include "src/sync/sync.h"
#include "src/sync/young.h"

namespace vellmoor::sync {
namespace {

using Kind = status::PendingOp::Kind;

// How long after an upload was noted its copy may still appear on the server
// when the connection that sent it has ended: the server finishes a command
// it had read whole, however late its process gets to it.
constexpr std::chrono::seconds kLateAppend{5};

bool empty(const flags::FlagDiff& d) { return d.ToAdd.empty() && d.ToRemove.empty(); }

// Whether `shown`, a part of `d` (shownOf), is the whole of it.
bool whole(const flags::FlagDiff& d, const flags::FlagDiff& shown) {
  return shown.ToAdd.size() == d.ToAdd.size() && shown.ToRemove.size() == d.ToRemove.size();
}

bool has(const flags::FlagList& list, const std::string& f) {
  return std::find(list.begin(), list.end(), f) != list.end();
}

bool landedUpload(const status::PendingOp& op) { return op.kind == Kind::kUpload && op.landed; }

// Whether the server message `uid` may be the copy of the upload `op`: one
// stored under a UID the server did not name is below the UIDNEXT noted with
// it; any may be for another upload (or one noted without that bound).
bool mayBeCopy(const status::PendingOp& op, UID uid) { return op.uidNext == 0 || uid < op.uidNext; }

// The search for the server's copies of uploads whose UID no reply named.
//
// The candidates are messages without a row; each is compared with the
// uploads not found yet at most once, in the order of their UIDs, and its
// content is fetched only when its size allows it to be the copy of one of
// them: the size of the content as sent (then compared by digest) or more (a
// server that adds header lines of its own, then compared by sameMessage with
// the file). So what a busy mailbox received meanwhile costs a look at its
// size, and its content only when it could be the copy. Each message is the
// copy of one upload at most, and each upload has one copy at most.
//
// A copy found by its digest holds what was sent, which the file may no
// longer hold: one written in place was read while still being written, or
// was replaced since. Such a copy is found stale: it is not the file's.
class copySearch {
 public:
  copySearch(const maildir::Maildir& folder, std::vector<status::PendingOp> ops)
      : folder_(folder),
        ops_(std::move(ops)),
        found_(ops_.size(), 0),
        stale_(ops_.size(), false),
        local_(ops_.size()),
        read_(ops_.size()) {}

  const std::vector<status::PendingOp>& ops() const { return ops_; }
  // The UID found for ops()[i]; 0 while none is.
  UID found(std::size_t i) const { return found_[i]; }
  // Whether the copy found for ops()[i] holds what its file no longer does.
  bool stale(std::size_t i) const { return stale_[i]; }
  std::size_t left() const {
    return static_cast<std::size_t>(std::count(found_.begin(), found_.end(), 0));
  }
  bool compared(UID uid) const { return compared_.contains(uid); }
  // The lowest modification sequence after which a copy not found yet may
  // have appeared.
  std::uint64_t floor() const {
    std::uint64_t f = UINT64_MAX;
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      if (found_[i] == 0) f = std::min(f, ops_[i].modSeq);
    }
    return f == UINT64_MAX ? 0 : f;
  }

  // Compares every message of `candidates` (with their sizes; none with a
  // row) that was not compared before. A message expunged meanwhile is left.
  Error look(const conc::Scope& scope, imap::SelectedClient& view,
             const std::map<UID, imap::Message>& candidates) {
    for (const auto& [uid, m] : candidates) {
      if (left() == 0) break;
      if (!compared_.insert(uid).second) continue;
      // A server that does not say is asked for the content.
      const std::uint64_t size = m.Size.value_or(UINT64_MAX);
      bool could = false;
      for (std::size_t i = 0; i < ops_.size() && !could; ++i) {
        could = open(i, uid) && size >= ops_[i].size;
      }
      if (!could) continue;
      auto body = view.FetchMessage(scope, uid);
      if (!body && Is(body.error(), imap::ErrMessageNotFound)) continue;
      if (!body) return Wrapf(body.error(), "failed to fetch message {}", uid);
      if (!body->Body) continue;
      if (std::optional<std::size_t> i = match(uid, *body->Body)) found_[*i] = uid;
    }
    return Error();
  }

  // Takes `uid` for ops()[i], not found yet.
  void take(std::size_t i, UID uid) { found_[i] = uid; }

  // How the file of ops()[i] was read to be compared; none when it was not.
  const std::optional<fileRead>& read(std::size_t i) const { return read_[i]; }

 private:
  // Whether ops()[i] is not found yet and the message `uid` may be its copy.
  bool open(std::size_t i, UID uid) const { return found_[i] == 0 && mayBeCopy(ops_[i], uid); }

  std::optional<std::size_t> match(UID uid, const std::string& server) {
    const std::string digest = Sha256Hex(server);
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      if (!open(i, uid) || ops_[i].digest != digest) continue;
      // A file that cannot be read holds nothing that was sent either.
      stale_[i] = Sha256Hex(local(i)) != digest;
      return i;
    }
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      if (!open(i, uid) || server.size() <= ops_[i].size) continue;
      if (!local(i).empty() && sameMessage(local(i), server)) return i;
    }
    return std::nullopt;
  }

  // The file of ops()[i] as it is now, as it would be sent; empty when it
  // cannot be read.
  const std::string& local(std::size_t i) {
    if (!local_[i]) {
      auto path = folder_.ResolveAbsPath(ops_[i].filename);
      // Before the content: a write after it moves the stamp.
      if (path) {
        if (auto stamp = StampOf(*path)) {
          read_[i] = fileRead{*stamp, std::chrono::system_clock::now()};
        }
      }
      auto content = path ? folder_.ReadFile(*path) : Result<std::string>(Fail(path.error()));
      local_[i] = content ? imap::NormalizeCRLF(std::move(*content)) : std::string();
    }
    return *local_[i];
  }

  const maildir::Maildir& folder_;
  std::vector<status::PendingOp> ops_;
  std::vector<UID> found_;
  std::vector<bool> stale_;
  std::vector<std::optional<std::string>> local_;  // the files, read when first needed
  std::vector<std::optional<fileRead>> read_;      // how they were read
  std::unordered_set<UID> compared_;
};

}  // namespace

flags::FlagDiff shownOf(const flags::FlagDiff& d, const flags::FlagList& now) {
  flags::FlagDiff out;
  for (const std::string& f : d.ToAdd) {
    if (has(now, f)) out.ToAdd.push_back(f);
  }
  for (const std::string& f : d.ToRemove) {
    if (!has(now, f)) out.ToRemove.push_back(f);
  }
  return out;
}

Result<Syncer::notes> Syncer::readNotes() const {
  auto pending = status_->GetPending(mailbox_);
  if (!pending) return Fail(pending.error());
  notes out;
  for (status::PendingOp& op : *pending) {
    if (op.kind == Kind::kCheck) {
      out.checks.push_back(std::move(op));
    } else if (landedUpload(op)) {
      out.landed.push_back(std::move(op));
    } else {
      out.cutShort.push_back(std::move(op));
    }
  }
  return out;
}

Result<bool> Syncer::settle(const conc::Scope& scope) const {
  // Landed uploads wait for the remote scan (adoptUploads).
  auto read = readNotes();
  if (!read) return Fail(read.error());
  std::vector<status::PendingOp>& pending = read->cutShort;
  std::vector<status::PendingOp>& checks = read->checks;
  if (pending.empty() && checks.empty()) return false;
  if (!pending.empty()) {
    logger_.Info("Finishing operations cut short", {{"count", pending.size()}});
  }

  std::vector<status::PendingOp> remote;
  std::vector<status::PendingOp> uploads;
  for (status::PendingOp& op : pending) {
    Error err;
    switch (op.kind) {
      case Kind::kDownload:
        err = settleDownload(scope, op);
        break;
      case Kind::kLocalFlags:
        err = settleLocalFlags(scope, op);
        break;
      case Kind::kRemoteFlags:
        remote.push_back(std::move(op));
        break;
      case Kind::kUpload:
        uploads.push_back(std::move(op));
        break;
      case Kind::kCheck:
        break;
    }
    if (err) return Fail(err);
  }

  std::optional<imap::SelectedMailbox> selected;
  const selector select = [&]() -> Result<std::shared_ptr<imap::SelectedClient>> {
    if (selected) return selected->Handle;
    auto fresh = client_->SelectMailbox(scope, mailbox_, std::nullopt);
    if (!fresh) return Fail(Wrap(fresh.error(), "failed to select mailbox"));
    if (Error err = status_->EnsureUIDValidity(mailbox_, fresh->Result.UIDValidity)) {
      return Fail(Wrap(err, "UIDValidity validation failed"));
    }
    selected = std::move(*fresh);
    return selected->Handle;
  };
  // Before the uploads, which may select the mailbox afresh.
  bool replaced = false;
  if (!checks.empty()) {
    auto checked = checkUploads(scope, std::move(checks), select);
    if (!checked) return Fail(checked.error());
    replaced = *checked;
  }
  if (remote.empty() && uploads.empty()) return replaced;

  auto handle = select();
  if (!handle) return Fail(handle.error());
  for (const status::PendingOp& op : remote) {
    if (Error err = settleRemoteFlags(scope, *handle, op)) return Fail(err);
  }
  if (Error err = settleUploads(scope, *handle, std::move(uploads))) return Fail(err);
  return replaced;
}

Result<bool> Syncer::checkUploads(const conc::Scope& scope, std::vector<status::PendingOp> checks,
                                  const selector& select) const {
  std::vector<UID> uids;
  for (const status::PendingOp& op : checks) uids.push_back(op.uid);
  auto rows = status_->GetByUIDs(scope, mailbox_, uids);
  if (!rows) return Fail(Wrap(rows.error(), "failed to get status of uploaded files"));
  const WallTime now = std::chrono::system_clock::now();
  std::vector<status::Repository::MessageWrite> done;
  std::vector<const status::PendingOp*> changed;
  for (const status::PendingOp& op : checks) {
    auto forget = [&] {
      done.push_back({status::Repository::MessageWrite::Kind::kSettle, mailbox_, 0, {}, {}, op});
    };
    // Deleted since, on either side: nothing is left to replace.
    auto row = rows->find(op.uid);
    if (row == rows->end() || maildir::ExtractUniquePrefix(row->second.Filename) !=
                                  maildir::ExtractUniquePrefix(op.filename)) {
      forget();
      continue;
    }
    // Found by its unique prefix, so that a mail reader's rename is followed;
    // a file that is gone is a deletion, which the local scan carries over.
    auto path = maildir_.ResolveAbsPath(row->second.Filename);
    if (!path && Is(path.error(), ErrNotExist)) {
      forget();
      continue;
    }
    if (!path) {
      return Fail(
          Wrapf(path.error(), "failed to resolve absolute path for {}", row->second.Filename));
    }
    auto stamp = StampOf(*path);
    if (!stamp && Is(stamp.error(), ErrNotExist)) {
      lookAgain(now + kStill);  // renamed just now: looked for again
      continue;
    }
    if (!stamp) return Fail(Wrapf(stamp.error(), "failed to check uploaded file {}", *path));
    if (Young(*stamp, now)) {
      logger_.Debug("Uploaded file not left alone yet", {{"uid", op.uid}, {"path", *path}});
      lookAgain(ModifiedAt(*stamp) + kStill);
      continue;
    }
    if (*stamp == op.stamp) {
      forget();  // the server's copy is the whole file
      continue;
    }
    changed.push_back(&op);
  }
  std::vector<Error> errs = writer_->WriteAll(std::move(done));
  for (const Error& err : errs) {
    if (err) return Fail(Wrap(err, "failed to update status"));
  }

  // The server's copy holds what the file held when it was read. Once it and
  // the row are gone, the local scan uploads the file as it is now, with what
  // other clients changed of the copy's flags since the row was written. Cut
  // off between the two, the next run does this again: a UID deleted before
  // is deleted once more to no effect.
  for (const status::PendingOp* op : changed) {
    logger_.Info("File changed after its upload; replacing the server's copy",
                 {{"uid", op->uid}, {"filename", op->filename}});
    auto handle = select();
    if (!handle) return Fail(handle.error());
    const status::MessageStatus& row = rows->at(op->uid);
    if (Error err = withdrawCopy(scope, *handle, op->uid, row.Filename, row.Flags)) {
      return Fail(err);
    }
    CrashPoint("check-copy-deleted");
    if (Error err = writer_->Remove(mailbox_, op->uid, op)) {
      return Fail(Wrap(err, "failed to update status"));
    }
  }
  return !changed.empty();
}

Error Syncer::forget(const status::PendingOp& op) const {
  return Wrap(writer_->Settle(mailbox_, op), "failed to update status");
}

Error Syncer::settleDownload(const conc::Scope& scope, const status::PendingOp& op) const {
  auto row = status_->GetByUID(scope, mailbox_, op.uid);
  if (!row) return Wrapf(row.error(), "failed to get status for UID {}", op.uid);
  if (*row) return forget(op);
  auto other =
      status_->GetByUniquePrefix(scope, mailbox_, maildir::ExtractUniquePrefix(op.filename));
  if (!other) return Wrapf(other.error(), "failed to check status for filename {}", op.filename);
  if (*other) return forget(op);

  // What it wrote to tmp goes: a second name of the linked file, or a
  // message never linked into place.
  if (Error err = maildir_.Delete(path::Join({maildir_.getMaildirPath(), "tmp", op.filename}));
      err && !Is(err, ErrNotExist)) {
    logger_.Warn("Failed to remove tmp file", {{"filename", op.filename}, {"error", err}});
  }
  auto path = maildir_.ResolveAbsPath(op.filename);
  if (path) {
    if (Error err = writer_->AddNew(mailbox_, op.uid, op.filename, op.newFlags, &op)) {
      return Wrap(err, "failed to update status");
    }
    logger_.Debug("Recorded downloaded message", {{"uid", op.uid}, {"filename", op.filename}});
    return Error();
  }
  if (!Is(path.error(), ErrNotExist)) {
    return Wrapf(path.error(), "failed to resolve absolute path for {}", op.filename);
  }
  auto state = maildir_.State();
  if (!state) return state.error();
  if (!state->complete()) {
    return Errorf("directory {} is missing", maildir_.MissingDirectory(*state));
  }
  return forget(op);
}

Error Syncer::settleLocalFlags(const conc::Scope& scope, const status::PendingOp& op) const {
  auto row = status_->GetByUID(scope, mailbox_, op.uid);
  if (!row) return Wrapf(row.error(), "failed to get status for UID {}", op.uid);
  const flags::FlagList applied = flags::Apply(op.oldFlags, flags::Diff(op.oldFlags, op.newFlags));
  if (!*row || ((*row)->Filename == op.newFilename && flags::SameSet((*row)->Flags, applied))) {
    return forget(op);
  }
  // Gone: deleted since, which the local scan carries over either way.
  auto path = maildir_.ResolveAbsPath(op.newFilename);
  if (!path && Is(path.error(), ErrNotExist)) return forget(op);
  if (!path) return Wrapf(path.error(), "failed to resolve absolute path for {}", op.newFilename);
  // A rename is one step: a file that shows the whole of the rename's own
  // change (the letters of the name it had against those of the name it was
  // to get; a flag the file had already proves nothing) as the rename left it
  // was renamed, and what it shows otherwise the user changed since. One that
  // shows only part of it, or none, was not renamed (the user set that part),
  // or renamed and then taken back in part or whole by the user, which
  // nothing tells apart (where it lies and its change time are moved by mail
  // readers and backups alike): the server's change is made again, and what
  // the user set is kept.
  const std::string name = path::Base(*path);
  const flags::FlagDiff own = flags::Diff(maildir::Maildir::parseFilename(op.filename).flags,
                                          maildir::Maildir::parseFilename(op.newFilename).flags);
  const flags::FlagList now = maildir::Maildir::parseFilename(name).flags;
  if (name != op.newFilename && !whole(own, shownOf(own, now))) return forget(op);
  if (Error err = writer_->UpdateFlags(mailbox_, op.uid, name, applied, &op)) {
    return Wrapf(err, "failed to update status flags for UID {}", op.uid);
  }
  logger_.Debug("Recorded renamed message", {{"uid", op.uid}, {"new_filename", name}});
  return Error();
}

Error Syncer::settleRemoteFlags(const conc::Scope& scope,
                                const std::shared_ptr<imap::SelectedClient>& handle,
                                const status::PendingOp& op) const {
  auto row = status_->GetByUID(scope, mailbox_, op.uid);
  if (!row) return Wrapf(row.error(), "failed to get status for UID {}", op.uid);
  const flags::FlagDiff d = flags::Diff(op.oldFlags, op.newFlags);
  if (!*row || ((*row)->Filename == op.filename &&
                flags::SameSet((*row)->Flags, flags::Apply(op.oldFlags, d)))) {
    return forget(op);
  }
  // Unchanged since the STORE was noted: nothing was stored. (A mailbox
  // without modification sequences lists every message.)
  auto changed = handle->FetchChangesSince(scope, op.modSeq, {op.uid});
  if (!changed) return Wrap(changed.error(), "failed to fetch changed messages");
  auto it = changed->find(op.uid);
  if (it == changed->end()) return forget(op);
  // The additions and the removals are two commands: what the server shows
  // of the change was stored (or made by another client, which comes to the
  // same). A message that shows none of it was not stored, or stored and
  // taken back by another client, which nothing tells apart (another client
  // changes a message's keywords and other flags all the time): the local
  // scan sends the change again.
  const flags::FlagDiff stored = shownOf(d, it->second.Flags);
  if (empty(stored)) return forget(op);
  if (Error err = writer_->UpdateFlags(mailbox_, op.uid, op.filename,
                                       flags::Apply(op.oldFlags, stored), &op)) {
    return Wrapf(err, "failed to update status flags for UID {}", op.uid);
  }
  logger_.Debug("Recorded stored flags", {{"uid", op.uid}, {"diff", stored}});
  return Error();
}

Error Syncer::recordCopy(const status::PendingOp& op, UID uid,
                         const std::optional<fileRead>& read) const {
  // The copy holds what the file held when it was read. One that may still
  // have been written to then (judged at the read: the search may have waited
  // for late uploads since), or that has been written to since, is looked at
  // again, its note written with the row. A file not read to tell the copy
  // and modified a moment ago changed after what was sent: its note matches
  // no stamp, so that the copy is replaced.
  auto path = maildir_.ResolveAbsPath(op.filename);
  auto stamp = path ? StampOf(*path) : Result<status::FileStamp>(Fail(path.error()));
  std::optional<status::FileStamp> check;
  if (read) {
    if (Young(read->stamp, read->at) || (stamp && *stamp != read->stamp)) check = read->stamp;
  } else if (stamp && Young(*stamp, std::chrono::system_clock::now())) {
    check = status::FileStamp{};
  }
  using Kind = status::Repository::MessageWrite::Kind;
  std::vector<status::Repository::MessageWrite> writes = {
      {Kind::kAddNew, mailbox_, uid, op.filename, op.newFlags, op}};
  if (check)
    writes.push_back({Kind::kPend, mailbox_, 0, {}, {}, CheckNote(uid, op.filename, *check)});
  std::vector<Error> errs = writer_->WriteAll(std::move(writes));
  for (const Error& err : errs) {
    if (err) return Wrap(err, "failed to update status");
  }
  if (check) lookAgain(ModifiedAt(stamp ? *stamp : *check) + kStill);
  logger_.Info("Recorded uploaded message found on the server",
               {{"uid", uid}, {"filename", op.filename}});
  return Error();
}

Error Syncer::withdrawCopy(const conc::Scope& scope,
                           const std::shared_ptr<imap::SelectedClient>& handle, UID uid,
                           const std::string& filename, const flags::FlagList& ancestor) const {
  // How many times the copy may change between the look at its flags and its
  // deletion before the replacement is left for the next run.
  constexpr int kAttempts = 3;
  flags::FlagList carried = ancestor;  // the copy's flags that the file shows
  for (int attempt = 1;; ++attempt) {
    auto copy = handle->FetchFlags(scope, uid);
    if (!copy) return Wrapf(copy.error(), "failed to fetch flags of message {}", uid);
    // Gone (another client deleted or moved it, or an earlier run did): the
    // deletion changes nothing, but a view of the mailbox that has not caught
    // up with the copy yet is not taken for its absence. Without a
    // modification sequence (gone, or a mailbox that keeps none) the deletion
    // is unconditional.
    std::optional<std::uint64_t> modSeq;
    if (*copy) {
      modSeq = (*copy)->ModSeq;
      // The mark of this very deletion, left by a run that ended before its
      // expunge, is no change of another client's: carried, it would have
      // the new copy deleted in turn. Another client's goes with the copy.
      flags::FlagDiff theirs = flags::Diff(carried, (*copy)->Flags);
      std::erase(theirs.ToAdd, std::string(flags::kDeleted));
      if (Error err = carryFlags(uid, filename, theirs)) return err;
      carried = (*copy)->Flags;
    }
    auto marked = handle->MarkDeleted(scope, uid, modSeq);
    if (!marked) return Wrapf(marked.error(), "failed to delete remote message {}", uid);
    if (*marked) {
      CrashPoint("copy-marked-deleted");
      if (Error err = handle->Expunge(scope, uid)) {
        return Wrapf(err, "failed to delete remote message {}", uid);
      }
      return Error();
    }
    if (attempt == kAttempts) {
      return Errorf("failed to delete remote message {}: changed {} times while being deleted", uid,
                    kAttempts);
    }
    logger_.Debug("Copy to be replaced changed meanwhile; looking at its flags again",
                  {{"uid", uid}});
  }
}

Error Syncer::carryFlags(UID uid, const std::string& filename,
                         const flags::FlagDiff& theirs) const {
  // How many times a mail reader may rename the file between its look-up and
  // the rename before the carry fails for this time.
  constexpr int kAttempts = 3;
  if (empty(theirs)) return Error();
  for (int attempt = 1;; ++attempt) {
    auto path = maildir_.ResolveAbsPath(filename);
    if (!path && Is(path.error(), ErrNotExist)) return Error();  // nothing left to carry to
    if (!path) return Wrapf(path.error(), "failed to resolve absolute path for {}", filename);
    // Renamed like a server flag change, so that the upload carries it. Not
    // noted: the replacement, redone from the start, carries it again.
    auto renamed = maildir_.UpdateFlags(*path, theirs);
    if (renamed) {
      logger_.Debug("Carried the flags of a copy to be replaced to its file",
                    {{"uid", uid}, {"diff", theirs}, {"new_filename", *renamed}});
      CrashPoint("copy-flags-carried");
      return Error();
    }
    // Gone from where it was found: a mail reader moved it from new to cur or
    // changed its letters meanwhile, most likely; it is looked for again.
    if (!Is(renamed.error(), ErrNotExist) || attempt == kAttempts) {
      return Wrapf(renamed.error(), "failed to update local flags for UID {}", uid);
    }
  }
}

Result<std::map<UID, status::PendingOp>> Syncer::checkNotes() const {
  auto read = readNotes();
  if (!read) return Fail(read.error());
  std::map<UID, status::PendingOp> out;
  for (status::PendingOp& op : read->checks) out.emplace(op.uid, std::move(op));
  return out;
}

Error Syncer::settleUploads(const conc::Scope& scope,
                            const std::shared_ptr<imap::SelectedClient>& handle,
                            std::vector<status::PendingOp> ops) const {
  // Recorded meanwhile (an upload whose row was written after all).
  std::vector<status::PendingOp> open;
  for (status::PendingOp& op : ops) {
    auto row = status_->GetByUniquePrefix(scope, mailbox_, op.id());
    if (!row) return Wrapf(row.error(), "failed to check status for filename {}", op.filename);
    if (*row) {
      if (Error err = forget(op)) return err;
    } else {
      open.push_back(std::move(op));
    }
  }
  if (open.empty()) return Error();

  // Every message without a row that appeared since the earliest upload was
  // noted is a candidate, however many the mailbox received meanwhile.
  copySearch search(maildir_, std::move(open));
  const std::uint64_t floor = search.floor();
  auto lookIn = [&](imap::SelectedClient& view) -> Error {
    auto changed = view.FetchSizesSince(scope, floor);
    if (!changed) return Wrap(changed.error(), "failed to list remote messages");
    std::vector<UID> uids;
    for (const auto& [uid, m] : *changed) {
      if (!search.compared(uid)) uids.push_back(uid);
    }
    auto recorded = status_->FilterRecordedUIDs(scope, mailbox_, uids);
    if (!recorded) return Wrap(recorded.error(), "failed to check status of the changed messages");
    for (UID uid : *recorded) changed->erase(uid);
    return search.look(scope, view, *changed);
  };
  std::shared_ptr<imap::SelectedClient> view = handle;
  if (Error err = lookIn(*view)) return err;

  // The server process of a connection that ended (the client was killed,
  // or the connection lost) may still be storing a command it had read
  // whole: an upload noted a moment ago and not found is looked for once
  // more, in a fresh view of the mailbox, once it is kLateAppend old.
  std::int64_t youngest = 0;
  for (std::size_t i = 0; i < search.ops().size(); ++i) {
    if (search.found(i) == 0) youngest = std::max(youngest, search.ops()[i].notedAt);
  }
  const std::int64_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::int64_t wait =
      std::min<std::int64_t>(youngest + kLateAppend.count() - now, kLateAppend.count());
  if (search.left() > 0 && wait > 0) {
    logger_.Info("Waiting for uploads cut short to reach the server",
                 {{"count", search.left()}, {"seconds", wait}});
    if (Error err = conc::Sleep(scope, std::chrono::seconds(wait))) return err;
    auto fresh = client_->SelectMailbox(scope, mailbox_, std::nullopt);
    if (!fresh) return Wrap(fresh.error(), "failed to select mailbox");
    view = std::move(fresh->Handle);
    if (Error err = lookIn(*view)) return err;
  }

  for (std::size_t i = 0; i < search.ops().size(); ++i) {
    const status::PendingOp& op = search.ops()[i];
    const UID uid = search.found(i);
    if (uid != 0 && search.stale(i)) {
      // Recorded, it would stand for the file for good, and what the file
      // holds now would never be sent. Deleted first: the entry kept by a
      // process that ends in between finds no copy next time.
      if (Error err = withdrawCopy(scope, view, uid, op.filename, op.newFlags)) {
        return Wrapf(err, "failed to delete the stale copy {} of {}", uid, op.filename);
      }
      if (Error err = forget(op)) return err;
      logger_.Info(
          "Upload cut short found on the server with content its file no longer holds; "
          "deleted, and the file is uploaded again",
          {{"uid", uid}, {"filename", op.filename}});
      continue;
    }
    if (uid != 0) {
      if (Error err = recordCopy(op, uid, search.read(i))) return err;
      continue;
    }
    if (Error err = forget(op)) return err;
    logger_.Info("Upload cut short not found on the server; the file is uploaded again",
                 {{"filename", op.filename}});
  }
  return Error();
}

Result<std::map<UID, status::MessageStatus>> Syncer::adoptUploads(
    const conc::Scope& scope, const std::shared_ptr<imap::SelectedClient>& handle,
    const std::vector<UID>& fresh) const {
  std::map<UID, status::MessageStatus> adopted;
  if (fresh.empty()) return adopted;
  auto read = readNotes();
  if (!read) return Fail(read.error());
  if (read->landed.empty()) return adopted;

  // A file deleted since has nothing to be recorded for: its copy comes down
  // like any new message, and nothing is lost.
  std::vector<status::PendingOp> waiting;
  for (status::PendingOp& op : read->landed) {
    auto path = maildir_.ResolveAbsPath(op.filename);
    if (path || !Is(path.error(), ErrNotExist)) {
      waiting.push_back(std::move(op));
    } else if (Error err = forget(op)) {
      return Fail(err);
    }
  }
  if (waiting.empty()) return adopted;

  // A message that arrived after the server was found to have stored the
  // upload is not its copy: one whose every candidate has come and gone
  // since costs nothing more.
  std::vector<UID> bounded;
  for (UID uid : fresh) {
    if (std::ranges::any_of(waiting, [&](const auto& op) { return mayBeCopy(op, uid); })) {
      bounded.push_back(uid);
    }
  }
  if (bounded.empty()) return adopted;

  copySearch search(maildir_, std::move(waiting));
  auto candidates = handle->FetchSizesSince(scope, search.floor(), bounded);
  if (!candidates) return Fail(Wrap(candidates.error(), "failed to list remote messages"));
  // Only what was asked about: a server that answers for more names
  // messages that have rows.
  const std::unordered_set<UID> asked(bounded.begin(), bounded.end());
  std::erase_if(*candidates, [&](const auto& c) { return !asked.contains(c.first); });
  if (Error err = search.look(scope, *handle, *candidates)) return Fail(err);
  // A copy that the server rewrote beyond recognition: the one message the
  // server held then that no other upload took is the one upload's that is
  // still waiting, as when its APPEND was answered. Not so for a note that
  // does not say what the server held: any later delivery would pass.
  for (std::size_t i = 0; i < search.ops().size() && search.left() == 1; ++i) {
    const status::PendingOp& op = search.ops()[i];
    if (search.found(i) != 0 || op.uidNext == 0) continue;
    std::vector<UID> others;
    for (const auto& [uid, m] : *candidates) {
      bool taken = false;
      for (std::size_t j = 0; j < search.ops().size(); ++j) taken |= search.found(j) == uid;
      if (!taken && mayBeCopy(op, uid)) others.push_back(uid);
    }
    if (others.size() == 1) search.take(i, others.front());
  }
  for (std::size_t i = 0; i < search.ops().size(); ++i) {
    const UID uid = search.found(i);
    if (uid == 0) continue;
    const status::PendingOp& op = search.ops()[i];
    if (search.stale(i)) {
      // Not the file's: it comes down as a message of its own, and the file
      // as it is now is uploaded.
      if (Error err = forget(op)) return Fail(err);
      continue;
    }
    if (Error err = recordCopy(op, uid, search.read(i))) return Fail(err);
    adopted[uid] = status::MessageStatus{uid, op.filename, op.newFlags};
  }
  return adopted;
}

Result<std::unordered_set<std::string>> Syncer::heldByServer() const {
  auto read = readNotes();
  if (!read) return Fail(read.error());
  std::unordered_set<std::string> prefixes;
  for (const status::PendingOp& op : read->landed) prefixes.insert(op.id());
  // Stored by a download whose row could not be written, nor the file
  // removed again: the next settle records it or lets it go. Uploaded
  // meanwhile, it would stand on the server twice, and come down again.
  for (const status::PendingOp& op : read->cutShort) {
    if (op.kind == Kind::kDownload) prefixes.insert(maildir::ExtractUniquePrefix(op.filename));
  }
  return prefixes;
}

}  // namespace vellmoor::sync
