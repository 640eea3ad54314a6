// The changed-file path: a few named files pushed to the server, each decided
// on its own without listing the folder.
#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>

#include "lib/base/path.h"
#include "src/sync/applier.h"
#include "src/sync/sync.h"

namespace vellmoor::sync {
Error Syncer::syncFiles(const conc::Scope& scope, const std::vector<std::string>& paths) const {
  logger_.Info("Starting file sync",
               {{"mailbox", mailbox_}, {"count", paths.size()}, {"paths", paths}});
  auto selected = selectOrCreateMailbox(scope);
  if (!selected) return Wrap(selected.error(), "failed to select mailbox");
  if (Error err = status_->EnsureUIDValidity(mailbox_, selected->Result.UIDValidity)) {
    return Wrap(err, "UIDValidity validation failed");
  }
  auto a = newApplier(this, scope, selected->Handle, selected->Result.HighestModSeq);
  for (const std::string& p : paths) {
    if (Error err = scope.Err()) return Join({err, a->wait()});
    if (Error err = syncSingleFile(scope, p, *a)) return Join({err, a->wait()});
  }
  return a->wait();
}

Error Syncer::syncSingleFile(const conc::Scope& scope, const std::string& p, applier& a) const {
  const std::string name = path::Base(p);
  auto file = maildir_.GetFlagsByAbsPath(p);
  if (!file) {
    logger_.Error("Failed to get local message", {{"path", p}, {"error", file.error()}});
    a.addError();
    return Error();
  }

  // The row of exactly this unique prefix: a look-up by pattern would also
  // take a row of another letter case, of a longer UID, or one that "_" or "%"
  // in the name happen to match, and then swap two messages' flags and names.
  const std::string prefix = maildir::ExtractUniquePrefix(name);
  auto row = status_->GetByUniquePrefix(scope, mailbox_, prefix);
  if (!row) return Wrapf(row.error(), "failed to check status for filename {}", name);

  if (file->exists) {
    if (!*row) {
      struct stat st;
      const bool regular = ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      if (!regular || name.starts_with('.')) {
        logger_.Warn("Not uploading entry that is not a regular message file", {{"path", p}});
        return Error();
      }
      auto held = heldByServer();
      if (!held) return Wrapf(held.error(), "failed to check status for filename {}", name);
      if (held->contains(prefix)) {
        logger_.Debug("Not uploading a file whose message the server holds", {{"filename", name}});
        return Error();
      }
      if (!a.reserveUpload(prefix)) {
        logger_.Warn("Ignoring file whose unique prefix another file has", {{"path", p}});
        return Error();
      }
      logger_.Info("New local file detected, uploading", {{"path", p}});
      a.upload(name, maildir::Message{p, file->flags});
    } else if (flags::SameSet((*row)->Flags, file->flags)) {
      logger_.Debug("No changes detected for file", {{"path", p}});
    } else {
      a.updateRemoteFlags((*row)->UID, name, (*row)->Flags, file->flags);
    }
    return Error();
  }

  if (!*row) {
    logger_.Debug("File not found locally or in status, nothing to do", {{"path", p}});
    return Error();
  }
  auto found = maildir_.FindByPrefix(prefix);
  if (!found && Is(found.error(), ErrNotExist)) {
    // That search reads cur before new, so a file a mail reader moved from
    // new to cur meanwhile can escape it. A deletion on the server cannot be
    // undone: read new before cur once more.
    auto again = maildir_.ListEntries();
    if (!again) {
      found = Fail(again.error());
    } else if (!again->state().complete()) {
      // A folder that lost cur or new (an unmounted disk, a moved tree) says
      // nothing about its messages.
      found = Fail(Errorf("directory {} is missing", maildir_.MissingDirectory(again->state())));
    } else {
      for (const maildir::Entry& e : again->entries) {
        std::string n = path::Base(e.Filename);
        if (maildir::ExtractUniquePrefix(n) == prefix) {
          found = maildir::Maildir::Found{std::move(n), e.Flags};
          break;
        }
      }
    }
  }
  if (found) {
    logger_.Info("Detected flag change via rename",
                 {{"old", name}, {"new", found->filename}, {"uid", (*row)->UID}});
    a.updateRemoteFlags((*row)->UID, found->filename, (*row)->Flags, found->flags);
  } else if (Is(found.error(), ErrNotExist)) {
    logger_.Info("Local file deleted, deleting from remote", {{"path", p}, {"uid", (*row)->UID}});
    a.deleteRemote((*row)->UID);
  } else {
    logger_.Error("Failed to search for renamed file", {{"path", p}, {"error", found.error()}});
    a.addError();
  }
  return Error();
}

}  // namespace vellmoor::sync
