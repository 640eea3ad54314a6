// The mailbox synchroniser: brings one mailbox into agreement between the IMAP
// server, its Maildir folder and the account's status repository.
//
// A worker builds a Syncer for every task (New) and calls Sync once. Sync runs
// up to three phases, each only when the task asks for it and in this order:
//
//   1. the changed files (syncFiles): push what changed in a few named files;
//   2. the remote scan (scanRemote): carry the server's changes into the
//      folder, incrementally with QRESYNC when a HIGHESTMODSEQ is stored;
//   3. the local scan (scanLocal): push the folder's changes to the server.
//
// A failing phase ends the synchronisation, but for a remote scan that fails
// while its connection holds: the local scan still runs. Each phase decides per
// message what must happen and queues single-message operations on an applier
// (applier.h), which runs up to 16 network and 16 local operations at once and
// reports failed operations as "sync had %d errors" once all have ended. Every
// operation takes its steps in one order: IMAP, then Maildir, then the status
// repository, which is always written last, so a row never names something
// that is not there.
//
// Thread-safety: Sync is called from one thread (the worker's). While a phase
// runs, its operations use the Syncer from up to 32 threads at once; they only
// read it. The IMAP connection, the Maildir handle and the repository are
// shared by those threads and are safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/conc/scope.h"
#include "lib/log/log.h"
#include "src/flags/flags.h"
#include "src/flags/uid.h"
#include "src/imap/imap.h"
#include "src/maildir/maildir.h"
#include "src/status/status.h"

namespace vellmoor::sync {

class applier;
class appendLedger;
class folderDelta;
class statusWriter;

// One local flag change found by the local scan.
struct flagChange {
  UID uid = 0;
  std::string filename;      // the file's current bare name
  flags::FlagList oldFlags;  // as recorded in the status row
  flags::FlagList newFlags;  // from the file's current name
};

// A file as it was read: its stamp just before, and when.
struct fileRead {
  status::FileStamp stamp;
  std::chrono::system_clock::time_point at;
};

// The part of the change `d` that `now` (a side's flags as they are) shows
// made: the flags of ToAdd that `now` holds, those of ToRemove it lacks.
flags::FlagDiff shownOf(const flags::FlagDiff& d, const flags::FlagList& now);

// Whether `server`, a message as the server returned it, is the message
// `local` (with CRLF line endings) as the server stored it: the same bytes,
// or the same body under a header block that holds every header line of
// `local` and more (a server that adds a line of its own, such as Received).
bool sameMessage(std::string_view local, std::string_view server);

class Syncer {
 public:
  // Only stores the values. `client` is the worker's connection, `maildir`
  // the folder of `mailbox`, `status` the account's repository (not owned; it
  // must outlive the Syncer), `logger` the task's logger, which already
  // carries the attribute `mailbox`.
  Syncer(std::shared_ptr<imap::Client> client, maildir::Maildir maildir, status::Repository* status,
         std::string mailbox, log::Logger logger);
  ~Syncer();
  Syncer(Syncer&&) noexcept;
  Syncer& operator=(Syncer&&) noexcept;

  // Runs the phases the task asks for: the changed files `absPaths` (absolute
  // paths in cur or new) when there are any, then the remote scan when
  // `scanRemote`, then the local scan when `scanLocal`. `remoteStatus` is the
  // server's status from the latest remote event, if it carried one; when it
  // equals the stored UIDVALIDITY and (non-zero) HIGHESTMODSEQ the remote scan
  // skips the mailbox without selecting it. Failures: "failed to finish
  // pending operations: %w", "failed to sync files: %w", "failed to scan
  // remote: %w", "failed to scan local: %w". A failed phase ends the
  // synchronisation, with one exception: when the remote scan of a mailbox
  // the server has shown (its UIDVALIDITY recorded) fails while the
  // connection is open and `scope` has not ended (the server refused
  // something, a file could not be stored), the local scan still runs, and
  // when it fails too both failures are returned, joined, remote first.
  // Whatever operations succeeded stay done; unfinished() tells which phases
  // did not complete. The local scan also runs when not asked for once
  // settle has deleted the server's copy of a file that changed after its
  // upload: the file has no row then, and is uploaded whole.
  Error Sync(const conc::Scope& scope, const std::vector<std::string>& absPaths, bool scanLocal,
             bool scanRemote, std::optional<imap::MailboxStatus> remoteStatus) const;

  // The phases of a synchronisation.
  struct Phases {
    bool files = false;   // the changed files
    bool remote = false;  // the remote scan
    bool local = false;   // the local scan
    bool operator==(const Phases&) const = default;
  };
  // The phases the last Sync was asked for and did not complete: those that
  // failed and those that did not run after a failure. None after a Sync that
  // succeeded, or before any.
  Phases unfinished() const;

  // How many operations this Syncer has recorded so far (a row written, also
  // for an operation an earlier run cut short): whether a synchronisation
  // that failed made progress before it did.
  std::int64_t recorded() const;

  // When the folder is to be looked at again (a local scan) although nothing
  // may change in it that raises an event: the earliest time at which a file
  // that this Syncer uploaded, or checked, while it may still have been
  // written to (young.h) has been left alone long enough to be judged; none
  // when there is no such file. Read after Sync, also after a failed one.
  std::optional<std::chrono::system_clock::time_point> lookAgainAt() const;
  // Whether that look is to scan the server's side as well: the deletion of
  // a file whose server copy went while the file may still have been written
  // to waits for it (deleteLocalMessage).
  bool lookAgainRemote() const;

  const std::string& mailbox() const { return mailbox_; }
  const log::Logger& logger() const { return logger_; }
  // Whether the connection appends several messages per command.
  bool appendsMany() const { return client_->CanAppendMany(); }

  // ---- The phases (internal to Sync; reachable for tests) ----

  // Finishes what an earlier run left half-done: every operation that noted
  // itself as pending (status::PendingOp) and ended before its row was
  // written, decided from what both sides show now (settle.cc). Runs before
  // the phases of every Sync; one query when nothing is pending (an upload
  // stored under a UID the server did not name waits for adoptUploads, at no
  // cost here). Also judges the files uploaded while they may still have
  // been written to (PendingOp::Kind::kCheck) that have been left alone since:
  // the server's copy of one that changed is deleted and its row removed.
  // True when that happened: the file is for a local scan to upload. Selects
  // the mailbox only for an upload, a remote flag update or such a copy.
  // Failures: the repository's, "failed to select mailbox: %w",
  // "UIDValidity validation failed: %w", and those of the look-ups and writes
  // it makes.
  Result<bool> settle(const conc::Scope& scope) const;

  // For the remote scan, before it downloads `fresh` (the UIDs of messages
  // without a row in the mailbox selected as `handle`): the server's copies
  // of files whose upload the server stored under a UID it did not name,
  // recorded for those files. Only a message below the UIDNEXT noted with
  // the upload can be its copy (any, for a note of a build that did not note
  // one). A copy is told by its content (as settle tells one) or, when one
  // such upload with that bound waits and one of `fresh` within it appeared
  // since it and is no other's, as that one. Returns the rows recorded, by
  // UID: not to be downloaded. One query and nothing more when no such upload
  // waits, or when none of `fresh` can be the copy of one.
  Result<std::map<UID, status::MessageStatus>> adoptUploads(
      const conc::Scope& scope, const std::shared_ptr<imap::SelectedClient>& handle,
      const std::vector<UID>& fresh) const;

  // Carries the server's changes into the folder. Selects with QRESYNC when a
  // UIDVALIDITY and a non-zero HIGHESTMODSEQ are stored, checks the
  // UIDVALIDITY ("UIDValidity validation failed: %w"), scans incrementally or
  // in full, and stores the server's HIGHESTMODSEQ by compare-and-set only
  // when the scan and every operation it queued succeeded. A scan whose scope
  // ended (cut off) fails with the scope's failure and stores nothing.
  Error scanRemote(const conc::Scope& scope, std::optional<imap::MailboxStatus> remoteStatus) const;
  // `fetched`, when given, holds the changes since `lastModSeq` already
  // fetched with the mailbox's state.
  Error scanRemoteIncremental(const conc::Scope& scope,
                              const std::shared_ptr<imap::SelectedClient>& handle,
                              const imap::SelectResult& result, std::uint64_t lastModSeq,
                              applier& a,
                              const std::map<UID, imap::Message>* fetched = nullptr) const;
  Error scanRemoteFull(const conc::Scope& scope,
                       const std::shared_ptr<imap::SelectedClient>& handle,
                       const imap::SelectResult& result, applier& a) const;

  // Pushes the folder's changes to the server: uploads files without a row,
  // stores flag changes, deletes on the server the messages whose files are
  // gone. Refuses to run when rows are recorded but cur or new is missing. A
  // folder whose print is the recorded one (status::Repository::
  // GetFolderPrint) has nothing to push: the scan ends after reading it.
  Error scanLocal(const conc::Scope& scope) const;
  Error syncLocalToRemote(const conc::Scope& scope, const maildir::NameListing& listing) const;

  // SELECT (with CONDSTORE); when that fails, CREATE and SELECT again, but
  // only for a mailbox that the repository has never seen. Failures: "fetching
  // UIDValidity from status: %w", "error selecting previously synced mailbox
  // %s: %w", "failed to select mailbox: %w; also failed to create mailbox:
  // %w" (both testable as causes), "failed to select mailbox after creation:
  // %w".
  Result<imap::SelectedMailbox> selectOrCreateMailbox(const conc::Scope& scope) const;

  // Pushes what changed in each of `paths`, deciding per path without listing
  // the folder.
  Error syncFiles(const conc::Scope& scope, const std::vector<std::string>& paths) const;
  Error syncSingleFile(const conc::Scope& scope, const std::string& path, applier& a) const;

  // ---- Single-message operations (run by the applier) ----
  // Each stops at its first failing step and returns that failure with a
  // context of its own; the steps already done stay done, except where said.

  // Fetches `uid` with its flags, stores it in cur (\Seen) or new, records it.
  // A reply without a body fails ("failed to fetch message %d: %w"). When the
  // record cannot be written the stored file is removed again, so that the
  // next scan downloads the message once more instead of the local scan
  // uploading a copy; a failure of that removal is part of the failure.
  // Given `delta`, each of the three operations that change the folder
  // (download, local flag update, local deletion) tells it what it changed.
  Error downloadMessage(const conc::Scope& scope,
                        const std::shared_ptr<imap::SelectedClient>& handle, UID uid,
                        folderDelta* delta = nullptr) const;
  // downloadMessage in two steps, so that the downloads of several messages
  // are noted in one status write: prepareDownloads names each message (UID
  // and its flags as the scan listed them, which the file and the row take:
  // a change made since is the next scan's) and notes them, finishDownload
  // then fetches one message, stores and records it (or returns what failed
  // before).
  struct downloadStep {
    status::PendingOp op;  // the UID, the file's name and flags
    Error err;             // the step's failure so far
  };
  std::vector<downloadStep> prepareDownloads(
      std::vector<std::pair<UID, flags::FlagList>> messages) const;
  Error finishDownload(const conc::Scope& scope,
                       const std::shared_ptr<imap::SelectedClient>& handle,
                       const downloadStep& step, folderDelta* delta = nullptr) const;

  // Appends the file `message` (bare name `filename`) with the flags of its
  // name and records the new UID under the file's name, which stays as it is.
  // A reply without APPENDUID: the UID is found by content among the messages
  // changed since the selection (see appendLedger) or the upload fails; a row
  // with UID 0 is never written. When the record cannot be written the
  // appended message is deleted and expunged again (`handle`, the selected
  // mailbox), so that the next scan uploads it once more instead of the remote
  // scan downloading a copy; a failure of that deletion is part of the
  // failure. A file written to or replaced while it was uploaded is not
  // recorded either: its appended copy is deleted again (withdrawCopy) and the
  // upload fails with ErrFileChanged, and the file is sent as it is once it
  // has been left alone (lookAgainAt); when that deletion fails ("failed to
  // delete the appended message of a changed file: %w") the upload's note
  // stays, for the next run to delete the copy. A file read while it may
  // still have been written to (young.h) is recorded with a note to look at it
  // again (PendingOp::Kind::kCheck) in the same write as its row; one read
  // empty then is not sent at all (ErrFileStillEmpty) until it has been left
  // alone.
  // `ledger` may be null (no UID recovery).
  Error uploadMessage(const conc::Scope& scope, const std::shared_ptr<imap::SelectedClient>& handle,
                      const std::string& filename, const maildir::Message& message,
                      appendLedger* ledger) const;

  // One file to upload: its bare name and the listed message.
  struct upload {
    std::string filename;
    maildir::Message message;
  };
  // uploadMessage for several files: on a server with MULTIAPPEND as few
  // APPEND commands as a bound of their content allows, each file recorded
  // once its UID is known, with every guarantee of uploadMessage per file.
  // One result per file, in their order.
  std::vector<Error> uploadMessages(const conc::Scope& scope,
                                    const std::shared_ptr<imap::SelectedClient>& handle,
                                    const std::vector<upload>& files, appendLedger* ledger) const;

  // Adds and removes on the server the difference between `oldFlags` (the
  // row's) and `newFlags` (the file's), then records `newFlags` (as applied)
  // and `filename`.
  // `modSeq` is the mailbox's HIGHESTMODSEQ at the phase's SELECT (0 when
  // the server reported none): the STORE, once made, shows as a change since.
  Error updateRemoteFlags(const conc::Scope& scope,
                          const std::shared_ptr<imap::SelectedClient>& handle, UID uid,
                          const std::string& filename, const flags::FlagList& oldFlags,
                          const flags::FlagList& newFlags, std::uint64_t modSeq) const;

  // Applies the difference between `oldFlags` (the row's) and `newFlags` (the
  // server's) to the letters of the file recorded as `filename` (found by its
  // unique prefix when renamed meanwhile), then records the new name and flags.
  // A file that is gone from a folder that has cur and new is most likely a
  // local deletion for the local scan: nothing is done, the row stays, and
  // the failure is ErrLocalFileMissing, which the applier counts apart.
  Error updateLocalFlags(UID uid, const std::string& filename, const flags::FlagList& oldFlags,
                         const flags::FlagList& newFlags, folderDelta* delta = nullptr) const;
  // updateLocalFlags in two steps, so that the changes of several messages
  // are noted in one status write: prepareLocalFlags finds each file and
  // notes the renames to come (each flagChange's `filename` as recorded,
  // `oldFlags` the row's, `newFlags` the server's), finishLocalFlags then
  // renames one file and records it (or returns what failed before).
  struct localFlagStep {
    flagChange change;
    flags::FlagDiff d;
    std::string path;                     // where the file is
    std::string current;                  // its bare name
    std::optional<status::PendingOp> op;  // noted when the file is renamed
    Error err;                            // the step's failure so far
  };
  std::vector<localFlagStep> prepareLocalFlags(std::vector<flagChange> changes,
                                               folderDelta* delta = nullptr) const;
  Error finishLocalFlags(const localFlagStep& step, folderDelta* delta = nullptr) const;

  // Deletes and expunges `uid` on the server (that UID only), then removes
  // its row.
  Error deleteRemoteMessage(const conc::Scope& scope,
                            const std::shared_ptr<imap::SelectedClient>& handle, UID uid) const;

  // Removes the local file of `uid` and its row. True when a row was removed;
  // false without failure when there was none. A file gone from where it was
  // found (renamed meanwhile by a mail reader) is looked for again by its
  // unique prefix, and only one found nowhere counts as deleted already; one
  // renamed again at each of three attempts fails the deletion and keeps the
  // row. `check`, the note to look at the file again (PendingOp::Kind::kCheck)
  // when its row has one, goes with the row, and the file is judged by it:
  // one that may still be being written is neither deleted nor kept yet (the
  // row and the note stay; ErrFileNotLeftAlone), and looked at again, the
  // server's side too, once it has been left alone (lookAgainAt); one that
  // changed since it was read for its upload holds what the server never had,
  // so it stays, its row and the note are removed (false is returned), and
  // it is uploaded as a new message; one left alone as it was read is
  // deleted: the server's copy was the whole of it.
  Result<bool> deleteLocalMessage(const conc::Scope& scope, UID uid, folderDelta* delta = nullptr,
                                  const status::PendingOp* check = nullptr) const;

  // The notes to look at uploaded files again (PendingOp::Kind::kCheck) of
  // the mailbox, by UID: for the remote scan, before it deletes files.
  Result<std::map<UID, status::PendingOp>> checkNotes() const;

 private:
  // The whole message `uid`; a reply without its body fails.
  Result<imap::MessageWithBody> fetchWhole(const conc::Scope& scope,
                                           const std::shared_ptr<imap::SelectedClient>& handle,
                                           UID uid) const;
  // Stores the fetched `body` of a prepared download and records it.
  Error storeDownload(const downloadStep& step, std::string_view body, folderDelta* delta) const;
  // The remote scan's view of the mailbox: the handle and state of a SELECT,
  // or of the selection this connection kept, with the changes since the
  // stored HIGHESTMODSEQ fetched along.
  struct selection {
    imap::SelectedMailbox mailbox;
    std::optional<std::map<UID, imap::Message>> changed;
  };
  // SELECT (with QRESYNC when `qresync`), or, when QRESYNC applies and the
  // connection selected the mailbox a moment ago, its changes without one
  // (see remote.cc). Failures: "failed to select mailbox: %w", "failed to
  // fetch changed messages: %w".
  Result<selection> selectForScan(const conc::Scope& scope,
                                  std::optional<imap::QResyncParams> qresync,
                                  const std::optional<imap::MailboxStatus>& remoteStatus) const;
  struct staged;
  // One APPEND of the files of `chunk` (read, not yet noted), and their rows:
  // each file's index into `files` with its outcome.
  std::vector<std::pair<std::size_t, Error>> appendChunk(
      const conc::Scope& scope, const std::shared_ptr<imap::SelectedClient>& handle,
      const std::vector<upload>& files, std::vector<staged> chunk, appendLedger* ledger) const;
  Error settleDownload(const conc::Scope& scope, const status::PendingOp& op) const;
  Error settleLocalFlags(const conc::Scope& scope, const status::PendingOp& op) const;
  Error settleRemoteFlags(const conc::Scope& scope,
                          const std::shared_ptr<imap::SelectedClient>& handle,
                          const status::PendingOp& op) const;
  Error settleUploads(const conc::Scope& scope, const std::shared_ptr<imap::SelectedClient>& handle,
                      std::vector<status::PendingOp> ops) const;
  // The mailbox selected for settle, when first asked for.
  using selector = std::function<Result<std::shared_ptr<imap::SelectedClient>>()>;
  // settle for the files uploaded young (`checks`); true when a server copy
  // was deleted.
  Result<bool> checkUploads(const conc::Scope& scope, std::vector<status::PendingOp> checks,
                            const selector& select) const;
  // The notes of the mailbox (status::PendingOp), by what they are for.
  struct notes {
    std::vector<status::PendingOp> cutShort;  // operations an earlier run left half-done
    std::vector<status::PendingOp> checks;    // files to look at again (Kind::kCheck)
    // Uploads the server stored under a UID it did not name (`landed`).
    std::vector<status::PendingOp> landed;
  };
  // One read of them. Failure: the repository's.
  Result<notes> readNotes() const;
  // Asks for a look at the folder at `at`, and at the server's side with it
  // when `remote` (see lookAgainAt).
  void lookAgain(std::chrono::system_clock::time_point at, bool remote = false) const;
  // Removes the pending entry of `op`.
  Error forget(const status::PendingOp& op) const;
  // Records the server message `uid` as the copy of the upload `op`.
  // `read` is how the file was read to tell the copy, if it was: a file that
  // may still have been written to then, or that has changed since, is looked
  // at again (PendingOp::Kind::kCheck), as after an upload.
  Error recordCopy(const status::PendingOp& op, UID uid, const std::optional<fileRead>& read) const;
  // Deletes on the server `uid`, the copy of the file `filename` (found by
  // its unique prefix) that is to be uploaded again whole, after carrying to
  // the file what other clients changed of the copy's flags since it had
  // `ancestor`, so that the new copy keeps what they did. \Deleted is never
  // carried: it is the mark of this deletion (made by a run that ended before
  // its expunge), and another client's goes with the copy. A change that
  // lands between the look at the flags and the deletion makes the server
  // refuse the deletion (UNCHANGEDSINCE); it is carried over in turn, and the
  // deletion made again. In a mailbox without modification sequences the
  // deletion is unconditional, and a change in that window is lost with the
  // copy. A copy gone already is deleted to no effect; a file gone keeps
  // nothing to carry. Failures: "failed to fetch flags of message %d: %w",
  // "failed to update local flags for UID %d: %w", "failed to resolve
  // absolute path for %s: %w", "failed to delete remote message %d: %w"
  // (also "... changed %d times while being deleted").
  Error withdrawCopy(const conc::Scope& scope, const std::shared_ptr<imap::SelectedClient>& handle,
                     UID uid, const std::string& filename, const flags::FlagList& ancestor) const;
  // Applies `theirs` to the letters of the file `filename` (found by its
  // unique prefix, again when a mail reader renames it meanwhile), the file
  // of `uid`; nothing when the file is gone. Failures as withdrawCopy's.
  Error carryFlags(UID uid, const std::string& filename, const flags::FlagDiff& theirs) const;
  // Records `listing`'s print as the folder's, now that the rows agree with it.
  Error rememberFolder(const maildir::NameListing& listing) const;
  // The unique prefixes of the files whose message the server holds while no
  // row says so: an upload it stored under a UID it did not name, a download
  // not recorded yet. They are not uploaded.
  Result<std::unordered_set<std::string>> heldByServer() const;

  // Whether Maildir::Add stores a message with `flags` in cur.
  static bool storedInCur(const flags::FlagList& flags);
  // The full path under which Maildir::Add stored `filename` with `flags`.
  std::string storedPath(const std::string& filename, const flags::FlagList& flags) const;
  // What recoverAppendedUID found: the UID of the appended message, or 0 when
  // nothing told it; then `uidNext`, a UID above the one the server gave it
  // and below any message that arrives later.
  struct appendFound {
    UID uid = 0;
    UID uidNext = 0;
  };
  // Finds the UID of a message this task appended when the server's reply did
  // not name one.
  Result<appendFound> recoverAppendedUID(const conc::Scope& scope,
                                         const std::shared_ptr<imap::SelectedClient>& handle,
                                         const std::string& path, const flags::FlagList& flags,
                                         appendLedger& ledger) const;

  std::shared_ptr<imap::Client> client_;
  maildir::Maildir maildir_;
  status::Repository* status_;
  std::string mailbox_;
  log::Logger logger_;
  // The operations' status writes, committed in groups.
  std::unique_ptr<statusWriter> writer_;
  // Written by Sync only, while no operation runs.
  mutable Phases unfinished_;
  // The earliest time asked for by lookAgain.
  class earliestTime;
  std::unique_ptr<earliestTime> lookAgain_;
};

// The Syncer of `mailbox` for one task; see Syncer's constructor.
Syncer New(std::shared_ptr<imap::Client> client, maildir::Maildir maildir,
           status::Repository* status, std::string mailbox, log::Logger logger);

}  // namespace vellmoor::sync
