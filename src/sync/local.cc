// The local scan: the folder's changes to the server.
#include <unordered_map>
#include <unordered_set>

#include "lib/base/path.h"
#include "src/sync/applier.h"
#include "src/sync/errors.h"
#include "src/sync/sync.h"

namespace vellmoor::sync {
namespace {

// The bare name of a listed path, and the unique prefix of a bare name, as
// views into their argument.
std::string_view BaseOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }
std::string_view PrefixOf(std::string_view name) { return name.substr(0, name.find(":2,")); }

// Whether an entry may be uploaded as a message: a regular file whose name
// does not start with "." (hidden files are other programs' business, such as
// the .nfs files of a silly rename).
bool Uploadable(const maildir::Entry& e) {
  return e.Regular && !BaseOf(e.Filename).starts_with('.');
}

// Whether `a` rather than `b` stands for their common unique prefix: an
// uploadable entry before one that is not, then cur (where a mail reader moves
// a message it has seen) before new, then the smaller name.
bool Better(const maildir::Entry& a, const maildir::Entry& b) {
  if (Uploadable(a) != Uploadable(b)) return Uploadable(a);
  if (a.InCur != b.InCur) return a.InCur;
  return a.Filename < b.Filename;
}

}  // namespace

Error Syncer::scanLocal(const conc::Scope& scope) const {
  logger_.Debug("Scanning local maildir");
  auto listing = maildir_.ListEntries();
  if (!listing) return Wrap(listing.error(), "failed to list local messages");
  logger_.Debug("Local messages scanned", {{"count", listing->entries.size()}});
  if (Error err = syncLocalToRemote(scope, *listing)) {
    return Wrap(err, "failed to sync local to remote");
  }
  return Error();
}

Error Syncer::syncLocalToRemote(const conc::Scope& scope,
                                const maildir::EntryListing& listing) const {
  logger_.Debug("Batch-loading status messages");
  auto rows = status_->GetAllByMailbox(scope, mailbox_);
  if (!rows) return Wrap(rows.error(), "failed to load status messages");
  logger_.Debug("Status messages loaded", {{"count", rows->by_uid.size()}});

  // A folder that lost cur or new (an unmounted disk, a moved tree) lists as
  // empty; taken at its word it would delete every recorded message on the
  // server.
  if (!rows->by_uid.empty() && (!listing.has_cur || !listing.has_new)) {
    return Errorf(
        "directory {} is missing while {} messages are recorded; not treating them as "
        "deleted",
        path::Join({maildir_.getMaildirPath(), listing.has_cur ? "new" : "cur"}),
        rows->by_uid.size());
  }

  // One entry stands for each unique prefix; two files sharing one would
  // otherwise be recorded, or compared, as one message. (Views into the
  // listing's paths: a large folder is compared without a copy per name.)
  const std::vector<maildir::Entry>& entries = listing.entries;
  std::vector<std::string_view> prefixes;
  prefixes.reserve(entries.size());
  std::unordered_map<std::string_view, std::size_t> chosen;  // prefix -> entry index
  chosen.reserve(entries.size());
  std::vector<std::size_t> order;  // the chosen entries, in listing order of their prefixes
  for (std::size_t i = 0; i < entries.size(); ++i) {
    prefixes.push_back(PrefixOf(BaseOf(entries[i].Filename)));
    auto [it, inserted] = chosen.try_emplace(prefixes[i], i);
    if (inserted) {
      order.push_back(i);
    } else if (Better(entries[i], entries[it->second])) {
      it->second = i;
    }
  }

  std::vector<std::pair<std::string, maildir::Message>> newFiles;
  std::vector<flagChange> flagChanges;
  std::vector<UID> deleted;
  std::string key;  // reused: the rows are keyed by std::string
  for (std::size_t first : order) {
    const std::size_t pick = chosen.at(prefixes[first]);
    const maildir::Entry& e = entries[pick];
    key.assign(prefixes[pick]);
    auto row = rows->by_prefix.find(key);
    if (row == rows->by_prefix.end()) {
      if (!Uploadable(e)) {
        logger_.Warn("Not uploading entry that is not a regular message file",
                     {{"path", e.Filename}});
        continue;
      }
      newFiles.emplace_back(std::string(BaseOf(e.Filename)), maildir::Message{e.Filename, e.Flags});
    } else if (!sameFlags(row->second->Flags, e.Flags)) {
      flagChanges.push_back(flagChange{row->second->UID, std::string(BaseOf(e.Filename)),
                                       row->second->Flags, e.Flags});
    }
  }
  if (order.size() != entries.size()) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t pick = chosen.at(prefixes[i]);
      if (pick != i && Uploadable(entries[i])) {
        logger_.Warn("Ignoring file whose unique prefix another file has",
                     {{"path", entries[i].Filename}, {"other", entries[pick].Filename}});
      }
    }
  }
  for (const auto& [uid, row] : rows->by_uid) {
    if (!chosen.contains(PrefixOf(row->Filename))) deleted.push_back(uid);
  }
  if (!newFiles.empty()) {
    auto unfound = uploadedUnfound();
    if (!unfound) return Wrap(unfound.error(), "failed to load status messages");
    std::erase_if(newFiles, [&](const auto& file) {
      if (!unfound->contains(maildir::ExtractUniquePrefix(file.first))) return false;
      logger_.Debug("Not uploading again a file whose upload is on the server",
                    {{"filename", file.first}});
      return true;
    });
  }

  if (newFiles.empty() && flagChanges.empty() && deleted.empty()) {
    auto validity = status_->GetUIDValidity(mailbox_);
    if (!validity) return Wrap(validity.error(), "fetching UIDValidity from status");
    if (*validity) {
      logger_.Debug("No local changes to push, skipping mailbox selection");
      return Error();
    }
  }

  logger_.Debug("Selecting mailbox for local->remote sync");
  auto selected = selectOrCreateMailbox(scope);
  if (!selected) return Wrap(selected.error(), "failed to select mailbox");
  if (Error err = status_->EnsureUIDValidity(mailbox_, selected->Result.UIDValidity)) {
    return Wrap(err, "UIDValidity validation failed");
  }

  auto a = newApplier(this, scope, selected->Handle, selected->Result.HighestModSeq);
  // Nothing more is queued once the scope has ended: the connection is being
  // closed, and every further upload would read its file only to fail.
  Error stopErr;
  for (auto& [name, m] : newFiles) {
    if ((stopErr = scope.Err())) break;
    a->upload(std::move(name), std::move(m));
  }
  for (flagChange& c : flagChanges) {
    if (stopErr || (stopErr = scope.Err())) break;
    a->updateRemoteFlags(c.uid, std::move(c.filename), std::move(c.oldFlags),
                         std::move(c.newFlags));
  }
  Error confirmErr;
  if (!stopErr && !deleted.empty()) {
    // A file that a mail reader moved from new to cur while the folder was
    // read can be missing from the listing. Deleting a message on the server
    // cannot be undone, so look again now that the moves of that moment are
    // over.
    auto again = maildir_.ListEntries();
    if (!again) {
      confirmErr = Wrap(again.error(), "failed to confirm local deletions");
    } else if (!again->has_cur || !again->has_new) {
      confirmErr = Errorf("failed to confirm local deletions: directory {} is missing",
                          path::Join({maildir_.getMaildirPath(), again->has_cur ? "new" : "cur"}));
    } else {
      std::unordered_set<std::string> present;
      for (const maildir::Entry& e : again->entries) {
        present.insert(std::string(PrefixOf(BaseOf(e.Filename))));
      }
      for (UID uid : deleted) {
        const auto& row = rows->by_uid.at(uid);
        if (present.contains(maildir::ExtractUniquePrefix(row->Filename))) {
          logger_.Debug("Message file found again, not deleting remote",
                        {{"uid", uid}, {"filename", row->Filename}});
          continue;
        }
        if ((stopErr = scope.Err())) break;
        a->deleteRemote(uid);
      }
    }
  }
  Error opsErr = a->wait();
  if (stopErr) return Join({stopErr, opsErr});
  if (confirmErr) return Join({confirmErr, opsErr});
  return opsErr;
}

Result<imap::SelectedMailbox> Syncer::selectOrCreateMailbox(const conc::Scope& scope) const {
  auto selected = client_->SelectMailbox(scope, mailbox_, std::nullopt);
  if (selected) return selected;
  const Error selectErr = selected.error();
  logger_.Warn("Failed to select mailbox", {{"mailbox", mailbox_}, {"error", selectErr}});

  auto validity = status_->GetUIDValidity(mailbox_);
  if (!validity) return Fail(Wrap(validity.error(), "fetching UIDValidity from status"));
  if (*validity) {
    // Synchronised before: the server lost it or refuses it now. Creating it
    // afresh would upload the whole folder into a mailbox with new UIDs.
    return Fail(Wrapf(selectErr, "error selecting previously synced mailbox {}", mailbox_));
  }
  logger_.Info("Could not select mailbox and have never seen it before. Creating it.",
               {{"mailbox", mailbox_}});
  if (Error err = client_->CreateMailbox(scope, mailbox_)) {
    return Fail(Both(Wrap(selectErr, "failed to select mailbox"), "failed to create mailbox", err));
  }
  auto again = client_->SelectMailbox(scope, mailbox_, std::nullopt);
  if (!again) return Fail(Wrap(again.error(), "failed to select mailbox after creation"));
  return again;
}

}  // namespace vellmoor::sync
