// The operation pools of one synchronisation phase.
//
// A phase (the remote scan, the local scan or the changed files) decides per
// message what must happen and queues it here without waiting for it. The
// applier runs each single-message operation of the Syncer as a task of one of
// two task groups, at most 16 running in each: the network group for the
// operations that talk to the server (download, upload, remote flag update,
// remote deletion), the local group for those that only touch the folder and
// the repository (local flag update, local deletion). A queueing call returns
// at once unless its group already runs 16 tasks; then it waits for one to
// end, so a scan over a large mailbox never has more than 32 operations in
// flight and never builds a backlog.
//
// A failed operation is logged at ERROR and counted and never stops another.
// wait() waits for every task, logs the summary "Sync changes applied" and
// returns "sync had %d errors" when any operation failed.
//
// Thread-safety: the queueing calls and wait() are made from the phase's own
// thread only; the tasks share only the atomic counters and the appendLedger.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/conc/group.h"
#include "lib/conc/scope.h"
#include "lib/log/log.h"
#include "src/flags/flags.h"
#include "src/flags/uid.h"
#include "src/imap/imap.h"
#include "src/maildir/maildir.h"
#include "src/sync/sync.h"

namespace vellmoor::sync {

// What the uploads of one phase share so that a message appended without an
// APPENDUID can be found by its content.
//
// Every upload holds appendMu() shared from sending its APPEND until it has
// claimed the UID the reply named; a search for a missing UID holds it
// exclusively. So a search sees every other append of the phase either not
// yet sent or already claimed, and never takes a message that another upload
// of the phase is about to record.
class appendLedger {
 public:
  // `modSeqFloor`: the mailbox's HIGHESTMODSEQ at the phase's SELECT (0 when
  // the server reported none); every message appended afterwards carries a
  // higher modification sequence.
  explicit appendLedger(std::uint64_t modSeqFloor) : floor_(modSeqFloor) {}

  std::uint64_t modSeqFloor() const { return floor_; }
  SharedMutex& appendMu() { return append_mu_; }

  // Claims `uid` for one uploaded file; false when it was claimed before.
  bool claim(UID uid) {
    MutexLock lock(mu_);
    return claimed_.insert(uid).second;
  }
  bool claimed(UID uid) {
    MutexLock lock(mu_);
    return claimed_.contains(uid);
  }

 private:
  const std::uint64_t floor_;
  SharedMutex append_mu_;
  Mutex mu_;
  std::unordered_set<UID> claimed_ GUARDED_BY(mu_);
};

// The changes that a phase's own operations make to the folder, gathered as
// they succeed, so that the folder's recorded print moves on with them and the
// scan that the watcher runs for them finds nothing to do (see scanLocal). A
// change it cannot account for (an operation that failed after touching the
// folder, a file found gone) leaves the print unknown.
class folderDelta {
 public:
  void added(bool cur, std::string_view name) EXCLUDES(mu_);
  void removed(bool cur, std::string_view name) EXCLUDES(mu_);
  void unknown() EXCLUDES(mu_);
  // `print` with the changes made, or nullopt when one is unknown.
  std::optional<maildir::FolderPrint> applyTo(maildir::FolderPrint print) EXCLUDES(mu_);

 private:
  Mutex mu_;
  maildir::FolderPrint change_ GUARDED_BY(mu_);  // counts and sums modulo 2^64
  bool unknown_ GUARDED_BY(mu_) = false;
};

class applier {
 public:
  // Use newApplier.
  applier(const Syncer* s, conc::Scope ctx, std::shared_ptr<imap::SelectedClient> sc,
          std::uint64_t highestModSeq);
  // Waits for every task (wait() should have been called).
  ~applier() = default;
  applier(const applier&) = delete;
  applier& operator=(const applier&) = delete;

  // Queue one operation each; see the Syncer's operation of the same kind.
  // Downloads and local flag updates are noted kNoteBatch at a time, before
  // they are queued (Syncer::prepareDownloads, prepareLocalFlags). Uploads
  // are gathered into batches of up to kUploadBatch files on a server that
  // appends several messages per command (Syncer::uploadMessages), each batch
  // one operation of the network group; a batch is queued once full and at
  // wait(), and at most kUploadBatchesInFlight of them run at once.
  // `flags`: the message's flags as the scan listed them.
  void download(UID uid, flags::FlagList flags);
  void upload(std::string filename, maildir::Message message);
  void updateRemoteFlags(UID uid, std::string filename, flags::FlagList oldFlags,
                         flags::FlagList newFlags);
  void deleteRemote(UID uid);
  void updateLocalFlags(UID uid, std::string filename, flags::FlagList oldFlags,
                        flags::FlagList newFlags);
  // `check`: the note to look at the file again, when its row has one.
  void deleteLocal(UID uid, std::optional<status::PendingOp> check = std::nullopt);

  // For the changed-file path: true the first time `prefix` (a unique prefix)
  // is reserved for an upload in this phase, false afterwards, so that two
  // files of one prefix are never both uploaded.
  bool reserveUpload(const std::string& prefix) { return uploadPrefixes_.insert(prefix).second; }

  // What the operations changed in the folder.
  folderDelta& delta() { return delta_; }

  // Counts a failure that the phase found and logged itself.
  void addError() { errors_.fetch_add(1, std::memory_order_relaxed); }

  // How many operations were queued (an upload counting once per file).
  std::int64_t queued() const { return queued_; }

  // For the phase's thread: `n` server messages were recorded as the copies
  // of earlier uploads (Syncer::adoptUploads) rather than queued.
  void countAdopted(std::size_t n) { adopted_ += static_cast<std::int64_t>(n); }
  std::int64_t adopted() const { return adopted_; }

  // How many server changes are kept for the next scan: local flag updates
  // that found no file (ErrLocalFileMissing), local deletions of files that
  // may still be being written (ErrFileNotLeftAlone). Read after wait().
  std::int32_t deferred() const { return deferred_.load(std::memory_order_relaxed); }

  // How many uploads were left for later: the file changed while it was
  // sent (ErrFileChanged), or is empty while it may still be being written
  // (ErrFileStillEmpty). No failure, but the file has no row and is sent
  // once it has been left alone. Read after wait().
  std::int32_t uploadsLeft() const { return uploadsLeft_.load(std::memory_order_relaxed); }

  // Waits until every task of both groups has ended, logs "Sync changes
  // applied" with the counters, and returns "sync had %d errors" when any
  // operation failed. Call exactly once, after the last queueing call.
  Error wait();

 private:
  // Queues the gathered uploads as one operation.
  void flushUploads() EXCLUDES(batchMu_);
  // Notes the gathered downloads, or local flag updates, and queues one
  // operation for each.
  void flushDownloads();
  void flushLocalChanges();
  // Counts one operation's outcome: a success in `done`; a failure in the
  // error count, logged as `failure` with `subject` and the failure.
  void settle(Error err, std::atomic<std::int32_t>& done, std::string_view failure,
              log::Attr subject);

  const Syncer* const s_;
  const conc::Scope ctx_;
  const std::shared_ptr<imap::SelectedClient> sc_;
  appendLedger ledger_;
  folderDelta delta_;
  std::unordered_set<std::string> uploadPrefixes_;  // the phase's thread only
  std::int64_t queued_ = 0;                         // the phase's thread only
  std::int64_t adopted_ = 0;                        // the phase's thread only
  std::vector<Syncer::upload> uploads_;             // gathered; the phase's thread only
  std::vector<flagChange> localChanges_;            // gathered; the phase's thread only
  std::vector<std::pair<UID, flags::FlagList>> downloads_;  // gathered; the phase's thread only
  std::size_t uploadBatch_ = 0;                     // files per batch; 0 until known
  Mutex batchMu_;
  CondVar batchDone_;
  int batchesInFlight_ GUARDED_BY(batchMu_) = 0;
  std::atomic<std::int32_t> downloaded_{0};
  std::atomic<std::int32_t> uploaded_{0};
  std::atomic<std::int32_t> deleted_{0};
  std::atomic<std::int32_t> flagsUpdated_{0};
  std::atomic<std::int32_t> errors_{0};
  std::atomic<std::int32_t> deferred_{0};
  std::atomic<std::int32_t> uploadsLeft_{0};
  // Last, so that they are destroyed (and wait for their tasks) first.
  conc::TaskGroup netG_;
  conc::TaskGroup localG_;
};

// The most operations of one kind of group running at once.
inline constexpr int kMaxOperationsInFlight = 16;
// Uploads per batch on a server with MULTIAPPEND, and batches at once: enough
// to keep the server busy while a batch's rows are written, few enough that
// the files read for them stay a few megabytes.
inline constexpr std::size_t kUploadBatch = 64;
// Downloads and local flag updates noted together (in one status write)
// before they run, each then as an operation of its own: a first download or
// a storm of server flag changes waits for one flush to disk per message, as
// it did before operations were noted.
inline constexpr std::size_t kNoteBatch = kMaxOperationsInFlight;
inline constexpr int kUploadBatchesInFlight = 4;

// An applier for one phase over the mailbox selected as `sc`. `highestModSeq`
// is the HIGHESTMODSEQ that the phase's SELECT reported (used to find a UID
// that an APPEND reply did not name).
inline std::unique_ptr<applier> newApplier(const Syncer* s, const conc::Scope& ctx,
                                           std::shared_ptr<imap::SelectedClient> sc,
                                           std::uint64_t highestModSeq = 0) {
  return std::make_unique<applier>(s, ctx, std::move(sc), highestModSeq);
}

}  // namespace vellmoor::sync
