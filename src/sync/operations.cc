// The six single-message operations. Each takes its steps in one order (IMAP,
// then Maildir, then the status repository) and logs only DEBUG lines; the
// applier logs and counts failures.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "lib/base/path.h"
#include "src/sync/applier.h"
#include "src/sync/errors.h"
#include "src/sync/status_writer.h"
#include "src/sync/sync.h"

namespace vellmoor::sync {
namespace {

// What changes when a file is written to or replaced (but not when it is only
// renamed, as a mail reader does to change its flags).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;
  bool operator==(const FileStamp&) const = default;
};

Result<FileStamp> StampOf(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(PathError("stat", p, errno));
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool sameFlags(const flags::FlagList& a, const flags::FlagList& b) {
  const std::unordered_set<std::string_view> inA(a.begin(), a.end());
  const std::unordered_set<std::string_view> inB(b.begin(), b.end());
  return inA == inB;
}

Syncer::Syncer(std::shared_ptr<imap::Client> client, maildir::Maildir maildir,
               status::Repository* status, std::string mailbox, log::Logger logger)
    : client_(std::move(client)),
      maildir_(std::move(maildir)),
      status_(status),
      mailbox_(std::move(mailbox)),
      logger_(std::move(logger)),
      writer_(std::make_unique<statusWriter>(status)) {}

Syncer::~Syncer() = default;
Syncer::Syncer(Syncer&&) noexcept = default;
Syncer& Syncer::operator=(Syncer&&) noexcept = default;

Syncer New(std::shared_ptr<imap::Client> client, maildir::Maildir maildir,
           status::Repository* status, std::string mailbox, log::Logger logger) {
  return Syncer(std::move(client), std::move(maildir), status, std::move(mailbox),
                std::move(logger));
}

std::string Syncer::storedPath(const std::string& filename, const flags::FlagList& flags) const {
  const bool seen = std::find(flags.begin(), flags.end(), flags::kSeen) != flags.end();
  return path::Join({maildir_.getMaildirPath(), seen ? "cur" : "new", filename});
}

Error Syncer::downloadMessage(const conc::Scope& scope,
                              const std::shared_ptr<imap::SelectedClient>& handle, UID uid) const {
  auto fetched = handle->FetchMessage(scope, uid);
  if (!fetched) return Wrapf(fetched.error(), "failed to fetch message {}", uid);
  // A NIL or missing body section is not an empty message: storing it would
  // replace the message with nothing on both sides once the file is recorded.
  if (!fetched->Body) return Wrapf(ErrNoMessageBody, "failed to fetch message {}", uid);
  const std::string& body = *fetched->Body;

  auto name = maildir_.Add(uid, fetched->Flags, body);
  if (!name) return Wrapf(name.error(), "failed to add message {}", uid);

  if (Error err = writer_->Add(mailbox_, uid, *name, fetched->Flags)) {
    // Without a row the file would look like a new local message, and the
    // local scan would append a second copy to the server. Removing it lets
    // the next remote scan download the message once more.
    Error undo = maildir_.Delete(storedPath(*name, fetched->Flags));
    if (!undo) logger_.Debug("Removed downloaded file after failed status update", {{"uid", uid}});
    return WithUndo(Wrap(err, "failed to update status"), undo, "remove the downloaded file");
  }
  logger_.Debug("Downloaded message", {{"uid", uid}, {"size", body.size()}});
  return Error();
}

Error Syncer::uploadMessage(const conc::Scope& scope,
                            const std::shared_ptr<imap::SelectedClient>& handle,
                            const std::string& filename, const maildir::Message& message,
                            appendLedger* ledger) const {
  auto before = StampOf(message.Filename);
  auto content = maildir_.ReadFile(message.Filename);
  if (!content) {
    return Wrapf(content.error(), "failed to read local message {}", message.Filename);
  }
  if (!before) return Wrapf(before.error(), "failed to read local message {}", message.Filename);
  const std::size_t size = content->size();

  Result<UID> appended;
  if (ledger != nullptr) {
    ReaderLock hold(ledger->appendMu());
    appended = client_->AppendMessage(scope, mailbox_, message.Flags, std::move(*content));
    if (appended && *appended != 0) ledger->claim(*appended);
  } else {
    appended = client_->AppendMessage(scope, mailbox_, message.Flags, std::move(*content));
  }
  if (!appended) return Wrap(appended.error(), "failed to append message");
  UID uid = *appended;
  if (uid == 0) {
    // No APPENDUID: a row with UID 0 would name no server message, and
    // leaving the file without a row would upload it again at every scan.
    if (ledger == nullptr) return Wrap(ErrAppendUIDUnknown, "failed to append message");
    auto found = recoverAppendedUID(scope, handle, message.Filename, message.Flags, *ledger);
    if (!found) return Wrap(found.error(), "failed to append message");
    uid = *found;
  }

  // A file still being written (copied straight into new rather than
  // delivered through tmp) or replaced meanwhile: the server's copy is not
  // what the file holds, and once recorded it would never be sent again. A
  // file that is gone was renamed or deleted, which the next scan sees.
  auto after = StampOf(message.Filename);
  if (static_cast<std::size_t>(before->size) != size || (after && *after != *before)) {
    Error undo = handle->DeleteMessage(scope, uid);
    if (!undo) logger_.Debug("Deleted appended message of a changed file", {{"uid", uid}});
    return WithUndo(ErrFileChanged, undo, "delete the appended message");
  }

  // A server names a UID only once: one that is recorded already belongs to
  // another message, whose row must stay as it is.
  if (Error err = writer_->AddNew(mailbox_, uid, filename, message.Flags)) {
    if (Is(err, status::ErrUIDRecorded)) {
      // The server's reply cannot be trusted, and deleting that UID to undo
      // the append would delete the other message.
      return Wrap(err, "failed to update status");
    }
    // Without a row the server's copy would look like a new server message,
    // and the remote scan would download a second copy. Deleting it lets the
    // next local scan upload the file once more.
    Error undo = handle->DeleteMessage(scope, uid);
    if (!undo) logger_.Debug("Deleted appended message after failed status update", {{"uid", uid}});
    return WithUndo(Wrap(err, "failed to update status"), undo, "delete the appended message");
  }
  logger_.Debug("Uploaded message", {{"uid", uid}, {"size", size}});
  return Error();
}

Result<UID> Syncer::recoverAppendedUID(const conc::Scope& scope,
                                       const std::shared_ptr<imap::SelectedClient>& handle,
                                       const std::string& path, const flags::FlagList& flags,
                                       appendLedger& ledger) const {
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
  const std::set<std::string> wanted_flags(flags.begin(), flags.end());
  std::vector<UID> candidates;
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = unclaimed.rbegin(); it != unclaimed.rend(); ++it) {
      if (known.contains(*it)) continue;
      const flags::FlagList& f = changed->at(*it).Flags;
      const bool same = std::set<std::string>(f.begin(), f.end()) == wanted_flags;
      if (same == (pass == 0)) candidates.push_back(*it);
    }
  }
  for (UID uid : candidates) {
    auto m = handle->FetchMessage(scope, uid);
    if (!m) {
      if (Is(m.error(), imap::ErrMessageNotFound)) continue;  // expunged meanwhile
      return Fail(Wrap(m.error(), "failed to look for the appended message"));
    }
    if (m->Body && *m->Body == wanted) {
      ledger.claim(uid);
      logger_.Debug("Found appended message by content", {{"uid", uid}});
      return uid;
    }
  }
  return Fail(ErrAppendUIDUnknown);
}

Error Syncer::updateRemoteFlags(const conc::Scope& scope,
                                const std::shared_ptr<imap::SelectedClient>& handle, UID uid,
                                const std::string& filename, const flags::FlagList& oldFlags,
                                const flags::FlagList& newFlags) const {
  const flags::FlagDiff d = flags::Diff(oldFlags, newFlags);
  logger_.Debug("Flag change detected, updating remote",
                {{"uid", uid}, {"new_filename", filename}});
  if (Error err = handle->UpdateFlags(scope, uid, d.ToAdd, d.ToRemove)) {
    return Wrapf(err, "failed to update remote flags for UID {}", uid);
  }
  if (Error err = writer_->UpdateFlags(mailbox_, uid, filename, flags::Apply(oldFlags, d))) {
    return Wrapf(err, "failed to update status flags for UID {}", uid);
  }
  logger_.Debug("Updated flags to remote", {{"uid", uid}, {"diff", d}});
  return Error();
}

Error Syncer::updateLocalFlags(UID uid, const std::string& filename,
                               const flags::FlagList& oldFlags,
                               const flags::FlagList& newFlags) const {
  const flags::FlagDiff d = flags::Diff(oldFlags, newFlags);
  logger_.Debug("Flag change detected, updating local", {{"filename", filename}});
  auto path = maildir_.ResolveAbsPath(filename);
  if (!path) {
    // The file was deleted locally (or the process died between the two
    // commands of deleting it on the server): the row stays, and the local
    // scan deletes the message on the server. Failing here would fail the
    // remote scan at every run, and with it every task that would run that
    // local scan after it. A folder without cur or new is no deletion.
    const std::string dir = maildir_.getMaildirPath();
    if (Is(path.error(), ErrNotExist) && IsDir(path::Join({dir, "cur"})) &&
        IsDir(path::Join({dir, "new"}))) {
      logger_.Debug("Local message file deleted, leaving it to the local scan", {{"uid", uid}});
      return Error();
    }
    return Wrapf(path.error(), "failed to resolve absolute path for {}", filename);
  }
  auto renamed = maildir_.UpdateFlags(*path, d);
  if (!renamed) return Wrapf(renamed.error(), "failed to update local flags for UID {}", uid);
  if (Error err = writer_->UpdateFlags(mailbox_, uid, *renamed, flags::Apply(oldFlags, d))) {
    return Wrapf(err, "failed to update status flags for UID {}", uid);
  }
  logger_.Debug("Updated flags from remote",
                {{"uid", uid}, {"diff", d}, {"new_filename", *renamed}});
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

Result<bool> Syncer::deleteLocalMessage(const conc::Scope& scope, UID uid) const {
  auto row = status_->GetByUID(scope, mailbox_, uid);
  if (!row) return Fail(Wrapf(row.error(), "failed to get status for UID {}", uid));
  if (!*row) {
    logger_.Debug("Message was already deleted.", {{"uid", uid}});
    return false;
  }
  auto path = maildir_.ResolveAbsPath((*row)->Filename);
  if (!path) {
    if (!Is(path.error(), ErrNotExist)) {
      return Fail(Wrapf(path.error(), "failed to resolve absolute path for {}", (*row)->Filename));
    }
    logger_.Debug("Local message file already deleted", {{"uid", uid}});
  } else if (Error err = maildir_.Delete(*path)) {
    if (!Is(err, ErrNotExist)) return Fail(Wrapf(err, "failed to delete local message {}", uid));
    logger_.Debug("Local message file already deleted", {{"uid", uid}});
  } else {
    logger_.Debug("Deleted local message", {{"uid", uid}});
  }
  if (Error err = writer_->Remove(mailbox_, uid)) return Fail(Wrap(err, "failed to update status"));
  return true;
}

}  // namespace vellmoor::sync
