#include "src/sync/applier.h"

#include <string_view>
#include <utility>

#include "src/sync/errors.h"

namespace vellmoor::sync {

applier::applier(const Syncer* s, conc::Scope ctx, std::shared_ptr<imap::SelectedClient> sc,
                 std::uint64_t highestModSeq)
    : s_(s),
      ctx_(std::move(ctx)),
      sc_(std::move(sc)),
      ledger_(highestModSeq),
      netG_(ctx_, kMaxOperationsInFlight),
      localG_(ctx_, kMaxOperationsInFlight) {}

// The tasks never report a failure to their group: a group that saw one would
// cancel its scope, and one failed operation must not stop the others.

void applier::settle(Error err, std::atomic<std::int32_t>& done, std::string_view failure,
                     log::Attr subject) {
  if (err) {
    s_->logger().Error(failure, {std::move(subject), {"error", err}});
    errors_.fetch_add(1, std::memory_order_relaxed);
  } else {
    done.fetch_add(1, std::memory_order_relaxed);
  }
}

void applier::download(UID uid, flags::FlagList flags) {
  ++queued_;
  downloads_.emplace_back(uid, std::move(flags));
  if (downloads_.size() >= kNoteBatch) flushDownloads();
}

void applier::flushDownloads() {
  if (downloads_.empty()) return;
  // Cut off: nothing more is noted, let alone started.
  if (ctx_.Ended()) {
    downloads_.clear();
    return;
  }
  // Noted here, together; each fetched, stored and recorded by an operation
  // of its own.
  for (Syncer::downloadStep& st : s_->prepareDownloads(std::exchange(downloads_, {}))) {
    // Go() may have waited for a slot while the phase was cut off; the rest
    // of the batch is left to its notes, settled at the next sync.
    if (ctx_.Ended()) break;
    netG_.Go([this, st = std::move(st)] {
      settle(s_->finishDownload(ctx_, sc_, st, &delta_), downloaded_,
             "Failed to download message", {"uid", st.op.uid});
      return Error();
    });
  }
}

void applier::upload(std::string filename, maildir::Message message) {
  ++queued_;
  if (uploadBatch_ == 0) uploadBatch_ = s_->appendsMany() ? kUploadBatch : 1;
  uploads_.push_back({std::move(filename), std::move(message)});
  if (uploads_.size() >= uploadBatch_) flushUploads();
}

void applier::flushUploads() {
  if (uploads_.empty()) return;
  {
    MutexLock lock(batchMu_);
    while (batchesInFlight_ >= kUploadBatchesInFlight) batchDone_.Wait(batchMu_);
    ++batchesInFlight_;
  }
  netG_.Go([this, files = std::exchange(uploads_, {})] {
    std::vector<Error> results = s_->uploadMessages(ctx_, sc_, files, &ledger_);
    for (std::size_t i = 0; i < files.size(); ++i) {
      // A file left alone once the phase was cut off is no failure of its own.
      if (Is(results[i], conc::ErrCanceled)) continue;
      // Nor is one still being written: it is sent again once it is left alone.
      if (Is(results[i], ErrFileChanged)) {
        s_->logger().Info("File changed while it was uploaded; it is sent again once left alone",
                          {{"filename", files[i].filename}});
        uploadsLeft_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (Is(results[i], ErrFileStillEmpty)) {
        s_->logger().Debug("File still empty; it is sent once left alone",
                           {{"filename", files[i].filename}});
        uploadsLeft_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      settle(std::move(results[i]), uploaded_, "Failed to upload message",
             {"filename", files[i].filename});
    }
    MutexLock lock(batchMu_);
    --batchesInFlight_;
    batchDone_.NotifyAll();
    return Error();
  });
}

void applier::updateRemoteFlags(UID uid, std::string filename, flags::FlagList oldFlags,
                                flags::FlagList newFlags) {
  ++queued_;
  netG_.Go([this, uid, filename = std::move(filename), oldFlags = std::move(oldFlags),
            newFlags = std::move(newFlags)] {
    settle(s_->updateRemoteFlags(ctx_, sc_, uid, filename, oldFlags, newFlags,
                                 ledger_.modSeqFloor()),
           flagsUpdated_, "Failed to update remote flags", {"uid", uid});
    return Error();
  });
}

void applier::deleteRemote(UID uid) {
  ++queued_;
  netG_.Go([this, uid] {
    settle(s_->deleteRemoteMessage(ctx_, sc_, uid), deleted_, "Failed to delete remote message",
           {"uid", uid});
    return Error();
  });
}

void applier::updateLocalFlags(UID uid, std::string filename, flags::FlagList oldFlags,
                               flags::FlagList newFlags) {
  ++queued_;
  localChanges_.push_back(
      flagChange{uid, std::move(filename), std::move(oldFlags), std::move(newFlags)});
  if (localChanges_.size() >= kNoteBatch) flushLocalChanges();
}

void applier::flushLocalChanges() {
  if (localChanges_.empty()) return;
  if (ctx_.Ended()) {
    localChanges_.clear();
    return;
  }
  // Found and noted here, together; each renamed and recorded by an
  // operation of its own.
  for (Syncer::localFlagStep& st : s_->prepareLocalFlags(std::exchange(localChanges_, {}),
                                                          &delta_)) {
    if (ctx_.Ended()) break;
    localG_.Go([this, st = std::move(st)] {
      Error err = s_->finishLocalFlags(st, &delta_);
      if (Is(err, ErrLocalFileMissing)) {
        s_->logger().Debug("Local message file not found, keeping the change for the next scan",
                           {{"uid", st.change.uid}});
        deferred_.fetch_add(1, std::memory_order_relaxed);
        return Error();
      }
      settle(std::move(err), flagsUpdated_, "Failed to update local flags",
             {"uid", st.change.uid});
      return Error();
    });
  }
}

void applier::deleteLocal(UID uid, std::optional<status::PendingOp> check) {
  ++queued_;
  localG_.Go([this, uid, check = std::move(check)] {
    // A message that had no row, or whose file was kept, counts as neither a
    // deletion nor a failure.
    Result<bool> removed = s_->deleteLocalMessage(ctx_, uid, &delta_, check ? &*check : nullptr);
    if (!removed && Is(removed.error(), ErrFileNotLeftAlone)) {
      deferred_.fetch_add(1, std::memory_order_relaxed);
      return Error();
    }
    if (!removed || *removed) {
      settle(removed ? Error() : removed.error(), deleted_, "Failed to delete local message",
             {"uid", uid});
    }
    return Error();
  });
}

void folderDelta::added(bool cur, std::string_view name) {
  MutexLock lock(mu_);
  change_.Add(cur, name);
}

void folderDelta::removed(bool cur, std::string_view name) {
  MutexLock lock(mu_);
  change_.Remove(cur, name);
}

void folderDelta::unknown() {
  MutexLock lock(mu_);
  unknown_ = true;
}

std::optional<maildir::FolderPrint> folderDelta::applyTo(maildir::FolderPrint print) {
  MutexLock lock(mu_);
  if (unknown_) return std::nullopt;
  print.count += change_.count;
  print.sum += change_.sum;
  return print;
}

Error applier::wait() {
  flushDownloads();
  flushUploads();
  flushLocalChanges();
  netG_.Wait().Ignore();
  localG_.Wait().Ignore();
  // Both groups have joined their threads, which orders every counter update
  // before these reads.
  const std::int32_t errors = errors_.load(std::memory_order_relaxed);
  s_->logger().Info("Sync changes applied",
                    {{"downloaded", downloaded_.load(std::memory_order_relaxed)},
                     {"uploaded", uploaded_.load(std::memory_order_relaxed)},
                     {"flag_changes", flagsUpdated_.load(std::memory_order_relaxed)},
                     {"deleted", deleted_.load(std::memory_order_relaxed)},
                     {"errors", errors}});
  if (errors > 0) return Errorf("sync had {} errors", errors);
  return Error();
}

}  // namespace vellmoor::sync
