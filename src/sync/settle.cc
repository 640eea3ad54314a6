// Finishing the operations that an earlier run left half-done.
//
// Every operation that changes one side notes itself as pending before its
// change and removes the note with its row (operations.cc). A note found here
// belongs to an operation that ended in between: the process died, or the
// reply to its command was lost with the connection. Each is decided from
// what the two sides show now, so that the change is recorded when it was
// made and forgotten when it was not, never made a second time and never
// undone:
//
//   download      the file stored under its name, or under its unique prefix
//                 (renamed since): recorded with the flags it was stored with;
//                 no file: forgotten (the next remote scan downloads it).
//   local flags   the file showing any flag of the change as the rename left
//                 it, or its old letters after a rename (taken back by the
//                 user): renamed, recorded with the server's flags; else
//                 forgotten (the next remote scan renames it).
//   remote flags  what the server shows of the change, on a message changed
//                 since the HIGHESTMODSEQ noted before the STORE, is recorded
//                 as stored; else forgotten (the next local scan sends the
//                 difference again).
//   upload        a message that appeared on the server since the noted
//                 HIGHESTMODSEQ, has no row and holds the file's content:
//                 recorded as the file's copy; none, also once the upload is
//                 some seconds old (a server may still be storing it):
//                 forgotten (the next local scan uploads the file).
//
// Recorded with the flags of the moment of the operation, the row is the
// common ancestor again, so what the user changed on either side since is
// carried over by the scans that follow, in its own direction.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "lib/base/path.h"
#include "lib/base/sha256.h"
#include "src/sync/status_writer.h"
#include "src/sync/sync.h"

namespace vellmoor::sync {
namespace {

using Kind = status::PendingOp::Kind;

// How many of the messages without a row that appeared since an upload are
// compared with it, oldest first, beyond two per upload: the uploads' own
// copies are among the first to appear after the noted HIGHESTMODSEQ, and
// what arrives later is downloaded as usual rather than fetched here.
constexpr std::size_t kExtraUploadCandidates = 64;

// How long after an upload was noted its copy may still appear on the server
// when the connection that sent it has ended: the server finishes a command
// it had read whole, however late its process gets to it.
constexpr std::chrono::seconds kLateAppend{5};

bool empty(const flags::FlagDiff& d) { return d.ToAdd.empty() && d.ToRemove.empty(); }

bool has(const flags::FlagList& list, const std::string& f) {
  return std::find(list.begin(), list.end(), f) != list.end();
}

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

bool sameBesides(const flags::FlagList& now, const flags::FlagList& then,
                 const flags::FlagDiff& d) {
  auto others = [&](const flags::FlagList& list) {
    flags::FlagList out;
    for (const std::string& f : list) {
      if (!has(d.ToAdd, f) && !has(d.ToRemove, f)) out.push_back(f);
    }
    return out;
  };
  return flags::SameSet(others(now), others(then));
}

Error Syncer::settle(const conc::Scope& scope) const {
  auto pending = status_->GetPending(mailbox_);
  if (!pending) return pending.error();
  if (pending->empty()) return Error();
  logger_.Info("Finishing operations cut short", {{"count", pending->size()}});
  // What is recorded below changes the rows behind the folder's print.
  if (Error err = status_->SetFolderPrint(mailbox_, std::nullopt)) {
    return Wrap(err, "failed to update status");
  }

  std::vector<status::PendingOp> remote;
  std::vector<status::PendingOp> uploads;
  for (status::PendingOp& op : *pending) {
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
    }
    if (err) return err;
  }
  if (remote.empty() && uploads.empty()) return Error();

  auto selected = client_->SelectMailbox(scope, mailbox_, std::nullopt);
  if (!selected) return Wrap(selected.error(), "failed to select mailbox");
  if (Error err = status_->EnsureUIDValidity(mailbox_, selected->Result.UIDValidity)) {
    return Wrap(err, "UIDValidity validation failed");
  }
  for (const status::PendingOp& op : remote) {
    if (Error err = settleRemoteFlags(scope, selected->Handle, op)) return err;
  }
  return settleUploads(scope, selected->Handle, std::move(uploads));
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
  const flags::FlagDiff d = flags::Diff(op.oldFlags, op.newFlags);
  const flags::FlagList applied = flags::Apply(op.oldFlags, d);
  if (!*row || ((*row)->Filename == op.newFilename && flags::SameSet((*row)->Flags, applied))) {
    return forget(op);
  }
  // Gone: deleted since, which the local scan carries over either way.
  auto path = maildir_.ResolveAbsPath(op.newFilename);
  if (!path && Is(path.error(), ErrNotExist)) return forget(op);
  if (!path) return Wrapf(path.error(), "failed to resolve absolute path for {}", op.newFilename);
  // A rename is one step: a file that shows any flag of the change as the
  // change left it was renamed, and what it shows otherwise the user changed
  // since. One that shows none of it was renamed and then taken back by the
  // user only if nothing else differs from the name it had and it has been
  // renamed since (its change time): recorded as renamed, the user's undoing
  // reaches the server. Otherwise it was not renamed: the user renamed the
  // file as it was, and the server's change is still to come.
  const std::string name = path::Base(*path);
  const flags::FlagList now = maildir::Maildir::parseFilename(name).flags;
  const flags::FlagList then = maildir::Maildir::parseFilename(op.filename).flags;
  bool renamed = name == op.newFilename || !empty(shownOf(d, now));
  if (!renamed && sameBesides(now, then, d)) {
    auto changed = maildir_.ChangeTime(*path);
    if (!changed) return Wrapf(changed.error(), "failed to resolve absolute path for {}", *path);
    renamed = *changed != op.changeTime;
  }
  if (!renamed) return forget(op);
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
  // same). When it shows none of it yet the message changed, the change was
  // stored and taken back by another client if nothing else differs from
  // what was recorded; otherwise another client changed something else and
  // the change was never stored, and the local scan sends it again.
  flags::FlagDiff stored = shownOf(d, it->second.Flags);
  if (empty(stored)) {
    if (op.modSeq == 0 || !sameBesides(it->second.Flags, op.oldFlags, d)) return forget(op);
    stored = d;
  }
  if (Error err = writer_->UpdateFlags(mailbox_, op.uid, op.filename,
                                       flags::Apply(op.oldFlags, stored), &op)) {
    return Wrapf(err, "failed to update status flags for UID {}", op.uid);
  }
  logger_.Debug("Recorded stored flags", {{"uid", op.uid}, {"diff", stored}});
  return Error();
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

  // The messages without a row that appeared since the earliest upload was
  // noted, oldest first, are compared with the uploads not found yet: by
  // digest, then, for one that the server may have stored with lines of its
  // own added, by sameMessage.
  std::uint64_t floor = open.front().modSeq;
  for (const status::PendingOp& op : open) floor = std::min(floor, op.modSeq);
  std::vector<bool> done(open.size(), false);
  std::vector<std::optional<std::string>> local(open.size());  // read when first needed
  std::size_t left = open.size();
  std::size_t budget = 2 * open.size() + kExtraUploadCandidates;
  std::unordered_set<UID> compared;
  auto lookFor = [&](const std::shared_ptr<imap::SelectedClient>& in) -> Error {
    auto changed = floor != 0 ? in->FetchChangesSince(scope, floor) : in->ListMessages(scope);
    if (!changed) return Wrap(changed.error(), "failed to list remote messages");
    std::vector<UID> uids;
    for (const auto& [uid, m] : *changed) {
      if (!compared.contains(uid)) uids.push_back(uid);
    }
    auto recorded = status_->FilterRecordedUIDs(scope, mailbox_, uids);
    if (!recorded) return Wrap(recorded.error(), "failed to check status of the changed messages");
    const std::unordered_set<UID> known(recorded->begin(), recorded->end());
    for (UID uid : uids) {
      if (left == 0 || budget == 0) break;
      if (known.contains(uid)) continue;
      compared.insert(uid);
      --budget;
      auto m = in->FetchMessage(scope, uid);
      if (!m && Is(m.error(), imap::ErrMessageNotFound)) continue;  // expunged meanwhile
      if (!m) return Wrapf(m.error(), "failed to fetch message {}", uid);
      if (!m->Body) continue;
      const std::string digest = Sha256Hex(*m->Body);
      std::optional<std::size_t> match;
      for (std::size_t i = 0; i < open.size() && !match; ++i) {
        if (!done[i] && open[i].digest == digest) match = i;
      }
      for (std::size_t i = 0; i < open.size() && !match; ++i) {
        if (done[i]) continue;
        if (!local[i]) {
          auto path = maildir_.ResolveAbsPath(open[i].filename);
          auto content = path ? maildir_.ReadFile(*path) : Result<std::string>(Fail(path.error()));
          local[i] = content ? imap::NormalizeCRLF(std::move(*content)) : std::string();
        }
        if (!local[i]->empty() && sameMessage(*local[i], *m->Body)) match = i;
      }
      if (!match) continue;
      const status::PendingOp& op = open[*match];
      if (Error err = writer_->AddNew(mailbox_, uid, op.filename, op.newFlags, &op)) {
        return Wrap(err, "failed to update status");
      }
      logger_.Info("Recorded uploaded message found on the server",
                   {{"uid", uid}, {"filename", op.filename}});
      done[*match] = true;
      --left;
    }
    return Error();
  };
  if (Error err = lookFor(handle)) return err;

  // The server process of a connection that ended (the client was killed,
  // or the connection lost) may still be storing a command it had read
  // whole: an upload noted a moment ago and not found is looked for once
  // more, in a fresh view of the mailbox, once it is kLateAppend old.
  std::int64_t youngest = 0;
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (!done[i]) youngest = std::max(youngest, open[i].notedAt);
  }
  const std::int64_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::int64_t wait =
      std::min<std::int64_t>(youngest + kLateAppend.count() - now, kLateAppend.count());
  if (left > 0 && budget > 0 && wait > 0) {
    logger_.Info("Waiting for uploads cut short to reach the server",
                 {{"count", left}, {"seconds", wait}});
    if (Error err = conc::Sleep(scope, std::chrono::seconds(wait))) return err;
    auto fresh = client_->SelectMailbox(scope, mailbox_, std::nullopt);
    if (!fresh) return Wrap(fresh.error(), "failed to select mailbox");
    if (Error err = lookFor(fresh->Handle)) return err;
  }

  for (std::size_t i = 0; i < open.size(); ++i) {
    if (done[i]) continue;
    const status::PendingOp& op = open[i];
    if (op.landed) {
      // Stored by the server under a UID it did not name: the file is not
      // uploaded again for as long as it is there.
      auto path = maildir_.ResolveAbsPath(op.filename);
      if (path || !Is(path.error(), ErrNotExist)) continue;
    }
    if (Error err = forget(op)) return err;
  }
  return Error();
}

Result<std::unordered_set<std::string>> Syncer::uploadedUnfound() const {
  auto pending = status_->GetPending(mailbox_);
  if (!pending) return Fail(pending.error());
  std::unordered_set<std::string> prefixes;
  for (const status::PendingOp& op : *pending) {
    if (op.kind == Kind::kUpload && op.landed) prefixes.insert(op.id());
  }
  return prefixes;
}

}  // namespace vellmoor::sync
