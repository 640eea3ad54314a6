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
//   local flags   the file under its new name, or changed since (renamed back
//                 by the user, say): renamed, recorded under the new name with
//                 the server's flags; else forgotten (the next remote scan
//                 renames it).
//   remote flags  the message changed on the server since the HIGHESTMODSEQ
//                 noted before the STORE: stored, recorded; else forgotten (the
//                 next local scan sends the difference again).
//   upload        a message that appeared on the server since the noted
//                 HIGHESTMODSEQ, has no row and holds the file's content:
//                 recorded as the file's copy; none: forgotten (the next local
//                 scan uploads the file).
//
// Recorded with the flags of the moment of the operation, the row is the
// common ancestor again, so what the user changed on either side since is
// carried over by the scans that follow, in its own direction.
#include <algorithm>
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

}  // namespace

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

Result<bool> Syncer::folderComplete() const {
  auto state = maildir_.State();
  if (!state) return Fail(state.error());
  return state->complete();
}

Error Syncer::settleDownload(const conc::Scope& scope, const status::PendingOp& op) const {
  auto row = status_->GetByUID(scope, mailbox_, op.uid);
  if (!row) return Wrapf(row.error(), "failed to get status for UID {}", op.uid);
  if (*row) return forget(op);
  auto other = status_->GetByUniquePrefix(scope, mailbox_, maildir::ExtractUniquePrefix(op.filename));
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
  auto complete = folderComplete();
  if (!complete) return complete.error();
  if (!*complete) return Errorf("directory {} is incomplete", maildir_.getMaildirPath());
  return forget(op);
}

Error Syncer::settleLocalFlags(const conc::Scope& scope, const status::PendingOp& op) const {
  auto row = status_->GetByUID(scope, mailbox_, op.uid);
  if (!row) return Wrapf(row.error(), "failed to get status for UID {}", op.uid);
  const flags::FlagList applied = flags::Apply(op.oldFlags, flags::Diff(op.oldFlags, op.newFlags));
  if (!*row || ((*row)->Filename == op.newFilename && sameFlags((*row)->Flags, applied))) {
    return forget(op);
  }
  // Renamed when the file has the new name, or has changed since the rename
  // was noted: a name that went back to the old letters is the user's undoing
  // of the change, which must reach the server, not be undone in turn. Gone:
  // deleted since, which the local scan carries over either way.
  auto path = maildir_.ResolveAbsPath(op.newFilename);
  if (!path && Is(path.error(), ErrNotExist)) return forget(op);
  if (!path) return Wrapf(path.error(), "failed to resolve absolute path for {}", op.newFilename);
  if (path::Base(*path) != op.newFilename) {
    auto changed = maildir_.ChangeTime(*path);
    if (!changed) return Wrapf(changed.error(), "failed to resolve absolute path for {}", *path);
    if (*changed == op.changeTime) return forget(op);  // not renamed
  }
  if (Error err = writer_->UpdateFlags(mailbox_, op.uid, op.newFilename, applied, &op)) {
    return Wrapf(err, "failed to update status flags for UID {}", op.uid);
  }
  logger_.Debug("Recorded renamed message", {{"uid", op.uid}, {"new_filename", op.newFilename}});
  return Error();
}

Error Syncer::settleRemoteFlags(const conc::Scope& scope,
                                const std::shared_ptr<imap::SelectedClient>& handle,
                                const status::PendingOp& op) const {
  auto row = status_->GetByUID(scope, mailbox_, op.uid);
  if (!row) return Wrapf(row.error(), "failed to get status for UID {}", op.uid);
  const flags::FlagDiff d = flags::Diff(op.oldFlags, op.newFlags);
  const flags::FlagList applied = flags::Apply(op.oldFlags, d);
  if (!*row || ((*row)->Filename == op.filename && sameFlags((*row)->Flags, applied))) {
    return forget(op);
  }
  auto changed = handle->FetchChangesSince(scope, op.modSeq, {op.uid});
  if (!changed) return Wrap(changed.error(), "failed to fetch changed messages");
  auto it = changed->find(op.uid);
  // Changed since the STORE was noted: by the STORE, or by another client
  // after it (whose change the remote scan then brings over). A mailbox
  // without modification sequences lists every message: there the flags
  // themselves must show the change.
  bool stored = it != changed->end();
  if (stored && op.modSeq == 0) {
    const flags::FlagList& now = it->second.Flags;
    auto has = [&](const std::string& f) { return std::ranges::find(now, f) != now.end(); };
    stored = std::ranges::all_of(d.ToAdd, has) && std::ranges::none_of(d.ToRemove, has);
  }
  if (!stored) return forget(op);
  if (Error err = writer_->UpdateFlags(mailbox_, op.uid, op.filename, applied, &op)) {
    return Wrapf(err, "failed to update status flags for UID {}", op.uid);
  }
  logger_.Debug("Recorded stored flags", {{"uid", op.uid}, {"diff", d}});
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
  // noted, oldest first.
  std::uint64_t floor = open.front().modSeq;
  for (const status::PendingOp& op : open) floor = std::min(floor, op.modSeq);
  auto changed = floor != 0 ? handle->FetchChangesSince(scope, floor) : handle->ListMessages(scope);
  if (!changed) return Wrap(changed.error(), "failed to list remote messages");
  std::vector<UID> uids;
  for (const auto& [uid, m] : *changed) uids.push_back(uid);
  auto recorded = status_->FilterRecordedUIDs(scope, mailbox_, uids);
  if (!recorded) return Wrap(recorded.error(), "failed to check status of the changed messages");
  const std::unordered_set<UID> known(recorded->begin(), recorded->end());
  std::vector<UID> candidates;
  for (UID uid : uids) {
    if (!known.contains(uid)) candidates.push_back(uid);
  }
  candidates.resize(std::min(candidates.size(), 2 * open.size() + kExtraUploadCandidates));

  // Each candidate is compared with the uploads by digest, then, for one that
  // the server may have stored with lines of its own added, by sameMessage.
  std::vector<bool> done(open.size(), false);
  std::vector<std::optional<std::string>> local(open.size());  // read when first needed
  std::size_t left = open.size();
  for (UID uid : candidates) {
    if (left == 0) break;
    auto m = handle->FetchMessage(scope, uid);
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
