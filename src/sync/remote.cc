// The entry point and the remote scan: the server's changes into the folder.
#include <algorithm>
#include <unordered_set>

#include "lib/base/memory.h"
#include "src/sync/applier.h"
#include "src/sync/sync.h"

namespace vellmoor::sync {
namespace {

// A phase with this many operations gives the memory they used back.
constexpr std::int64_t kManyOperations = 1000;

// How long the remote scan takes the connection's view of a mailbox it
// selected before for the mailbox, instead of selecting it again.
constexpr std::chrono::seconds kSelectionKept{30};

// Queues on `a` the local deletion of each of `uids`, recorded messages that
// the server no longer has, each with the note to look at its file again when
// its row has one (Syncer::deleteLocalMessage). One query for those notes,
// and none when nothing is deleted.
Error QueueLocalDeletions(const Syncer& s, const conc::Scope& scope, const std::vector<UID>& uids,
                          applier& a) {
  if (uids.empty()) return Error();
  auto checks = s.checkNotes();
  if (!checks) return Wrap(checks.error(), "failed to load pending operations");
  for (UID uid : uids) {
    if (Error err = scope.Err()) return err;
    auto it = checks->find(uid);
    a.deleteLocal(uid, it == checks->end() ? std::nullopt : std::optional(it->second));
  }
  return Error();
}

}  // namespace

Error Syncer::Sync(const conc::Scope& scope, const std::vector<std::string>& absPaths,
                   bool scanLocal, bool scanRemote,
                   std::optional<imap::MailboxStatus> remoteStatus) const {
  logger_.Info("Starting sync",
               {{"mailbox", mailbox_}, {"scanLocal", scanLocal}, {"scanRemote", scanRemote}});
  const Phases asked{!absPaths.empty(), scanRemote, scanLocal};
  unfinished_ = asked;
  auto settled = settle(scope);
  if (!settled) return Wrap(settled.error(), "failed to finish pending operations");
  if (*settled && !scanLocal) {
    // A file whose server copy was deleted for being cut short has no row:
    // the local scan uploads it now rather than at the folder's next event.
    logger_.Debug("Scanning local for a file whose copy was replaced");
    scanLocal = true;
    unfinished_.local = true;
  }
  if (asked.files) {
    logger_.Debug("Performing file-level sync", {{"paths", absPaths}});
    if (Error err = syncFiles(scope, absPaths)) return Wrap(err, "failed to sync files");
    unfinished_.files = false;
  }
  Error remoteErr;
  if (scanRemote) {
    if (Error err = this->scanRemote(scope, remoteStatus)) {
      remoteErr = Wrap(err, "failed to scan remote");
      // Without its connection, or cut off, the task goes no further: the
      // worker runs it again whole on a new connection, or not at all.
      const bool connectionLost = imap::IsRetriableError(err) || scope.Ended() ||
                                  conc::TrySelect(conc::OnRecv(client_->Closed())) == 0;
      if (connectionLost || !scanLocal) return remoteErr;
      // A mailbox the server never showed (deleted there before its first
      // synchronisation) is not to be made there again by the local scan.
      auto known = status_->GetUIDValidity(mailbox_);
      if (!known || !known->has_value()) return remoteErr;
      // What the server refused (a message expunged before its download, a
      // full disk) does not hold back the folder's own changes: a deletion or
      // a flag set here would otherwise wait for the next local event.
      logger_.Info("Remote scan failed, scanning local all the same");
    } else {
      unfinished_.remote = false;
    }
  }
  if (scanLocal) {
    if (Error err = this->scanLocal(scope)) {
      Error localErr = Wrap(err, "failed to scan local");
      return remoteErr ? Join({remoteErr, localErr}) : localErr;
    }
    unfinished_.local = false;
  }
  if (remoteErr) return remoteErr;
  logger_.Info("Sync completed", {{"mailbox", mailbox_}});
  return Error();
}

Syncer::Phases Syncer::unfinished() const { return unfinished_; }

Error Syncer::scanRemote(const conc::Scope& scope,
                         std::optional<imap::MailboxStatus> remoteStatus) const {
  logger_.Info("Scanning remote", {{"mailbox", mailbox_}});
  auto stored = status_->GetHighestModSeq(mailbox_);
  if (!stored) return Wrap(stored.error(), "failed to get stored HIGHESTMODSEQ");
  const std::uint64_t S = *stored;
  auto validity = status_->GetUIDValidity(mailbox_);
  if (!validity) return Wrap(validity.error(), "failed to get stored UIDValidity");

  if (remoteStatus && *validity && S != 0 && remoteStatus->UIDValidity == **validity &&
      remoteStatus->HighestModSeq == S) {
    logger_.Info("Remote mailbox unchanged, skipping scan",
                 {{"mailbox", mailbox_}, {"highestModSeq", S}});
    return Error();
  }

  std::optional<imap::QResyncParams> qresync;
  if (*validity && S != 0) qresync = imap::QResyncParams{**validity, S};
  auto selected = selectForScan(scope, qresync, remoteStatus);
  if (!selected) return selected.error();
  const imap::SelectResult& result = selected->mailbox.Result;
  if (Error err = status_->EnsureUIDValidity(mailbox_, result.UIDValidity)) {
    return Wrap(err, "UIDValidity validation failed");
  }

  const std::uint64_t H = result.HighestModSeq;
  bool incremental = false;
  if (qresync) {
    if (H == S) {
      logger_.Debug("No remote changes detected", {{"highestModSeq", H}});
      return Error();
    }
    if (H > S) {
      incremental = true;
    } else {
      logger_.Warn("Server reset MODSEQ? Forcing full scan",
                   {{"storedModSeq", S}, {"serverHighestModSeq", H}});
    }
  }

  // The folder's print, moved on below by what this phase's operations change
  // in the folder.
  auto print = status_->GetFolderPrint(mailbox_);
  if (!print) return Wrap(print.error(), "failed to load status messages");
  const std::shared_ptr<imap::SelectedClient>& handle = selected->mailbox.Handle;
  auto a = newApplier(this, scope, handle, H);
  Error scanErr;
  if (incremental) {
    logger_.Info("Processing incremental scan", {{"lastModSeq", S}, {"highestModSeq", H}});
    scanErr = scanRemoteIncremental(scope, handle, result, S, *a,
                                    selected->changed ? &*selected->changed : nullptr);
  } else {
    logger_.Info("Performing full remote scan");
    scanErr = scanRemoteFull(scope, handle, result, *a);
  }
  Error opsErr = a->wait();
  // A full listing, or thousands of downloads, leave megabytes freed.
  if (!incremental || a->queued() >= kManyOperations) memory::ReturnFree();
  // Cut off (a shutdown, the account cancelled): the applier dropped what it
  // had not started, without counting it, so neither the server's position
  // nor the folder's print may move past it.
  if (Error stop = scope.Err()) {
    if (!Is(scanErr, conc::ErrCanceled)) scanErr = Join({stop, scanErr});
    return Join({scanErr, opsErr});
  }
  // Every row written forgot the print; the folder is known again with what
  // the operations changed in it. Not so after a file's upload was recorded
  // for a server message: the file may have been renamed since its upload.
  if (*print && a->queued() > 0 && a->adopted() == 0) {
    if (Error err = status_->SetFolderPrint(mailbox_, a->delta().applyTo(**print))) {
      return Join({scanErr, opsErr, Wrap(err, "failed to update status")});
    }
  }
  if (scanErr) return Join({scanErr, opsErr});
  if (opsErr) return opsErr;
  if (const std::int32_t kept = a->deferred(); kept > 0) {
    // Stored past them, these changes would never be seen again.
    logger_.Info("Server changes kept for the next scan", {{"count", kept}});
    return Error();
  }

  // Only now: a failed operation must be seen again by the next scan, which
  // starts from the stored value.
  if (Error err = status_->SetHighestModSeq(mailbox_, H, S)) {
    return Wrap(err, "failed to store HIGHESTMODSEQ");
  }
  return Error();
}

Error Syncer::scanRemoteFull(const conc::Scope& scope,
                             const std::shared_ptr<imap::SelectedClient>& handle,
                             const imap::SelectResult& result, applier& a) const {
  // Every row, read with one query into one buffer (not one look-up per
  // server message: the operations' status writes wait for every look-up, and
  // the look-ups for every write), ordered by UID to be found by it.
  auto rows = status_->ReadRows(scope, mailbox_);
  if (!rows) return Wrap(rows.error(), "failed to load status");
  std::sort(
      rows->rows.begin(), rows->rows.end(),
      [](const status::RowTable::Row& x, const status::RowTable::Row& y) { return x.UID < y.UID; });
  auto remote = handle->ListMessages(scope);
  if (!remote) return Wrap(remote.error(), "failed to list remote messages");
  logger_.Info("Loaded repository", {{"remote", remote->size()}, {"status", rows->rows.size()}});
  // Every recorded message missing from the listing is deleted locally, so a
  // listing that falls short of the count the SELECT reported (a server that
  // answered with fewer FETCH results than it has messages) is not trusted.
  // A message expunged by another client in between can make it fall short
  // too; the next scan, which that expunge's notification brings, agrees.
  if (remote->size() < result.Exists) {
    return Errorf("the server listed {} messages but reported {} at SELECT", remote->size(),
                  result.Exists);
  }

  auto rowOf = [&](UID uid) -> const status::RowTable::Row* {
    auto it = std::lower_bound(rows->rows.begin(), rows->rows.end(), uid,
                               [](const status::RowTable::Row& r, UID u) { return r.UID < u; });
    return it != rows->rows.end() && it->UID == uid ? &*it : nullptr;
  };
  // Nothing more is queued once the scope has ended: the connection is being
  // closed, and every further operation would only fail in turn.
  std::vector<UID> fresh;
  for (const auto& [uid, m] : *remote) {
    if (rowOf(uid) == nullptr) fresh.push_back(uid);
  }
  auto adopted = adoptUploads(scope, handle, fresh);
  if (!adopted) return Wrap(adopted.error(), "failed to look for uploaded messages");
  a.countAdopted(adopted->size());
  for (const auto& [uid, m] : *remote) {
    const status::RowTable::Row* row = rowOf(uid);
    if (row == nullptr) {
      if (Error err = scope.Err()) return err;
      if (auto it = adopted->find(uid); it != adopted->end()) {
        const status::MessageStatus& r = it->second;
        if (!flags::SameSet(r.Flags, m.Flags)) {
          a.updateLocalFlags(uid, r.Filename, r.Flags, m.Flags);
        }
      } else {
        a.download(uid, m.Flags);
      }
      continue;
    }
    if (!row->others && row->flags == flags::SystemFlags::Of(m.Flags)) continue;
    if (Error err = scope.Err()) return err;
    a.updateLocalFlags(uid, std::string(rows->Name(*row)), rows->Flags(*row), m.Flags);
  }
  std::vector<UID> gone;
  for (const status::RowTable::Row& row : rows->rows) {
    if (!remote->contains(row.UID)) gone.push_back(row.UID);
  }
  return QueueLocalDeletions(*this, scope, gone, a);
}

Result<Syncer::selection> Syncer::selectForScan(
    const conc::Scope& scope, std::optional<imap::QResyncParams> qresync,
    const std::optional<imap::MailboxStatus>& remoteStatus) const {
  // Selected on this connection a moment ago by an earlier task (a busy
  // mailbox keeps one worker's connection): what changed since is asked
  // without a SELECT, which costs a large mailbox's server a tenth of a second
  // or more. The state reported so must be whole, as a SELECT's is. A server
  // answers for a selected mailbox from the connection's view of it, which
  // does not follow the mailbox's deletion and creation under its name: the
  // view is taken only for so long, and only while the latest status the
  // listener saw (when the task has one) names the same UIDVALIDITY.
  // A status naming another UIDVALIDITY than the stored one says the kept view
  // is of a mailbox since replaced, and a server may end the connection when
  // asked about that one: such a task goes straight to the SELECT.
  const bool replaced =
      remoteStatus && qresync && remoteStatus->UIDValidity != qresync->uid_validity;
  if (qresync && !replaced) {
    if (auto kept = client_->Selected(mailbox_, kSelectionKept)) {
      auto changes = kept->ChangesSince(scope, qresync->mod_seq);
      // A server that refuses one of its commands is asked with a SELECT.
      if (!changes && !imap::IsRefusal(changes.error())) {
        return Fail(Wrap(changes.error(), "failed to fetch changed messages"));
      }
      if (changes && changes->state.UIDValidity != 0 && changes->state.HighestModSeq != 0 &&
          (!remoteStatus || remoteStatus->UIDValidity == changes->state.UIDValidity)) {
        logger_.Debug("Mailbox still selected", {{"highestModSeq", changes->state.HighestModSeq}});
        return selection{{std::move(kept), std::move(changes->state)}, std::move(changes->changed)};
      }
    }
  }
  auto selected = client_->SelectMailbox(scope, mailbox_, qresync);
  if (!selected) return Fail(Wrap(selected.error(), "failed to select mailbox"));
  return selection{std::move(*selected), std::nullopt};
}

Error Syncer::scanRemoteIncremental(const conc::Scope& scope,
                                    const std::shared_ptr<imap::SelectedClient>& handle,
                                    const imap::SelectResult& result, std::uint64_t lastModSeq,
                                    applier& a, const std::map<UID, imap::Message>* fetched) const {
  auto changed = fetched != nullptr ? Result<std::map<UID, imap::Message>>(*fetched)
                                    : handle->FetchChangesSince(scope, lastModSeq);
  if (!changed) return Wrap(changed.error(), "failed to fetch changed messages");
  std::vector<UID> uids;
  uids.reserve(changed->size());
  for (const auto& [uid, m] : *changed) uids.push_back(uid);
  // One query for the rows of every changed message (see scanRemoteFull).
  auto rows = status_->GetByUIDs(scope, mailbox_, uids);
  if (!rows) return Wrap(rows.error(), "failed to check status of the changed messages");
  std::erase_if(uids, [&](UID uid) { return rows->contains(uid); });
  auto adopted = adoptUploads(scope, handle, uids);
  if (!adopted) return Wrap(adopted.error(), "failed to look for uploaded messages");
  a.countAdopted(adopted->size());
  rows->insert(adopted->begin(), adopted->end());
  for (const auto& [uid, m] : *changed) {
    auto row = rows->find(uid);
    const bool download = row == rows->end();
    if (!download && flags::SameSet(row->second.Flags, m.Flags)) continue;
    if (Error err = scope.Err()) return err;  // see scanRemoteFull
    if (download) {
      a.download(uid, m.Flags);
    } else {
      a.updateLocalFlags(uid, row->second.Filename, row->second.Flags, m.Flags);
    }
  }
  // Only the vanished UIDs that were ever recorded have anything to delete;
  // one query finds them, however many the server reported.
  if (result.VanishedUIDs.empty()) return Error();
  if (Error err = scope.Err()) return err;
  auto recorded = status_->FilterRecordedUIDs(scope, mailbox_, result.VanishedUIDs);
  if (!recorded) return Wrap(recorded.error(), "failed to check status of vanished UIDs");
  return QueueLocalDeletions(*this, scope, *recorded, a);
}

}  // namespace vellmoor::sync
