// The local scan: the folder's changes to the server.
//
// A folder whose print (maildir::FolderPrint) is the one recorded when its
// rows last agreed with it has nothing to push: most scans follow the
// daemon's own downloads and renames, which move that print on as they are
// made, and end after reading the directories, without loading a row.
// Otherwise the listing and the rows are both sorted by unique prefix and
// compared in one pass, each held in one buffer.
#include <algorithm>
#include <numeric>

#include "lib/base/memory.h"
#include "lib/base/path.h"
#include "src/sync/applier.h"
#include "src/sync/errors.h"
#include "src/sync/sync.h"

namespace vellmoor::sync {
namespace {

using Entry = maildir::NameListing::Entry;
using Row = status::RowTable::Row;

// Whether an entry may be uploaded as a message: a regular file whose name
// does not start with "." (hidden files are other programs' business, such as
// the .nfs files of a silly rename).
bool Uploadable(const maildir::NameListing& l, const Entry& e) {
  return e.regular && !l.Name(e).starts_with('.');
}

// The entries in the order of their unique prefixes; among the entries of one
// prefix, the one that stands for it first: an uploadable entry before one
// that is not, then cur (where a mail reader moves a message it has seen)
// before new, then the smaller name.
std::vector<std::uint32_t> ByPrefix(const maildir::NameListing& l) {
  std::vector<std::uint32_t> order(l.entries.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const Entry& a = l.entries[x];
    const Entry& b = l.entries[y];
    if (int c = l.Prefix(a).compare(l.Prefix(b)); c != 0) return c < 0;
    if (Uploadable(l, a) != Uploadable(l, b)) return Uploadable(l, a);
    if (a.cur != b.cur) return a.cur;
    return l.Name(a) < l.Name(b);
  });
  return order;
}

// The rows in the order of their unique prefixes, then of their names.
std::vector<std::uint32_t> ByPrefix(const status::RowTable& t) {
  std::vector<std::uint32_t> order(t.rows.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    if (int c = t.Prefix(t.rows[x]).compare(t.Prefix(t.rows[y])); c != 0) return c < 0;
    return t.Name(t.rows[x]) < t.Name(t.rows[y]);
  });
  return order;
}

}  // namespace

Error Syncer::scanLocal(const conc::Scope& scope) const {
  logger_.Debug("Scanning local maildir");
  auto known = status_->GetFolderPrint(mailbox_);
  if (!known) return Wrap(known.error(), "failed to load status messages");
  if (*known) {
    auto now = maildir_.Print();
    if (!now) return Wrap(now.error(), "failed to list local messages");
    if (*now && **now == **known) {
      logger_.Debug("Local folder unchanged since its last scan", {{"count", (*now)->count}});
      return Error();
    }
  }
  auto listing = maildir_.ListNames();
  if (!listing) return Wrap(listing.error(), "failed to list local messages");
  logger_.Debug("Local messages scanned", {{"count", listing->entries.size()}});
  Error err = syncLocalToRemote(scope, *listing);
  // The listing and the rows of a large folder are megabytes that the next
  // scan, most often a short one, has no use for.
  listing = Result<maildir::NameListing>();
  memory::ReturnFree();
  return Wrap(err, "failed to sync local to remote");
}

Error Syncer::syncLocalToRemote(const conc::Scope& scope,
                                const maildir::NameListing& listing) const {
  logger_.Debug("Batch-loading status messages");
  auto rows = status_->ReadRows(scope, mailbox_);
  if (!rows) return Wrap(rows.error(), "failed to load status messages");
  logger_.Debug("Status messages loaded", {{"count", rows->rows.size()}});

  // A folder that lost cur or new (an unmounted disk, a moved tree) lists as
  // empty; taken at its word it would delete every recorded message on the
  // server.
  if (!rows->rows.empty() && !listing.state().complete()) {
    return Errorf(
        "directory {} is missing while {} messages are recorded; not treating them as "
        "deleted",
        maildir_.MissingDirectory(listing.state()), rows->rows.size());
  }

  // Both sorted by unique prefix and walked side by side. One entry stands for
  // each prefix; two files sharing one would otherwise be recorded, or
  // compared, as one message. Of several rows of one prefix (older data) the
  // first is compared and none is deleted while the prefix is listed.
  const std::vector<std::uint32_t> entries = ByPrefix(listing);
  const std::vector<std::uint32_t> recorded = ByPrefix(*rows);
  std::vector<std::uint32_t> newFiles;  // entry indices
  std::vector<flagChange> flagChanges;
  std::vector<std::uint32_t> deleted;  // row indices
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < entries.size() || j < recorded.size()) {
    const std::string_view entryPrefix =
        i < entries.size() ? listing.Prefix(listing.entries[entries[i]]) : std::string_view();
    const std::string_view rowPrefix =
        j < recorded.size() ? rows->Prefix(rows->rows[recorded[j]]) : std::string_view();
    const int c = i == entries.size()    ? 1
                  : j == recorded.size() ? -1
                                         : entryPrefix.compare(rowPrefix);
    if (c > 0) {  // a row whose file is gone
      deleted.push_back(recorded[j]);
      ++j;
      continue;
    }
    const Entry& e = listing.entries[entries[i]];
    if (c < 0) {
      if (Uploadable(listing, e)) {
        newFiles.push_back(entries[i]);
      } else {
        logger_.Warn("Not uploading entry that is not a regular message file",
                     {{"path", maildir_.PathOf(e.cur, listing.Name(e))}});
      }
    } else {
      const Row& r = rows->rows[recorded[j]];
      if (r.others || r.flags != e.flags) {
        flagChanges.push_back(flagChange{r.UID, std::string(listing.Name(e)), rows->Flags(r),
                                         e.flags.List()});
      }
      while (j < recorded.size() && rows->Prefix(rows->rows[recorded[j]]) == entryPrefix) ++j;
    }
    // The other entries of this prefix stand for nothing.
    for (++i; i < entries.size() && listing.Prefix(listing.entries[entries[i]]) == entryPrefix;
         ++i) {
      const Entry& other = listing.entries[entries[i]];
      if (Uploadable(listing, other)) {
        logger_.Warn("Ignoring file whose unique prefix another file has",
                     {{"path", maildir_.PathOf(other.cur, listing.Name(other))},
                      {"other", maildir_.PathOf(e.cur, listing.Name(e))}});
      }
    }
  }
  if (!newFiles.empty()) {
    auto held = heldByServer();
    if (!held) return Wrap(held.error(), "failed to load status messages");
    std::erase_if(newFiles, [&](std::uint32_t k) {
      const std::string_view name = listing.Name(listing.entries[k]);
      if (!held->contains(maildir::ExtractUniquePrefix(name))) return false;
      logger_.Debug("Not uploading a file whose message the server holds", {{"filename", name}});
      return true;
    });
  }

  if (newFiles.empty() && flagChanges.empty() && deleted.empty()) {
    auto validity = status_->GetUIDValidity(mailbox_);
    if (!validity) return Wrap(validity.error(), "fetching UIDValidity from status");
    if (*validity) {
      logger_.Debug("No local changes to push, skipping mailbox selection");
      return rememberFolder(listing);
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
  for (std::uint32_t k : newFiles) {
    if ((stopErr = scope.Err())) break;
    const Entry& e = listing.entries[k];
    a->upload(std::string(listing.Name(e)),
              maildir::Message{maildir_.PathOf(e.cur, listing.Name(e)), e.flags.List()});
  }
  for (flagChange& fc : flagChanges) {
    if (stopErr || (stopErr = scope.Err())) break;
    a->updateRemoteFlags(fc.uid, std::move(fc.filename), std::move(fc.oldFlags),
                         std::move(fc.newFlags));
  }
  Error confirmErr;
  if (!stopErr && !deleted.empty()) {
    // A file that a mail reader moved from new to cur while the folder was
    // read can be missing from the listing. Deleting a message on the server
    // cannot be undone, so look again now that the moves of that moment are
    // over.
    auto again = maildir_.ListNames();
    if (!again) {
      confirmErr = Wrap(again.error(), "failed to confirm local deletions");
    } else if (!again->state().complete()) {
      confirmErr = Errorf("failed to confirm local deletions: directory {} is missing",
                          maildir_.MissingDirectory(again->state()));
    } else {
      std::vector<std::string_view> present;
      present.reserve(again->entries.size());
      for (const Entry& e : again->entries) present.push_back(again->Prefix(e));
      std::sort(present.begin(), present.end());
      for (std::uint32_t k : deleted) {
        const Row& r = rows->rows[k];
        if (std::binary_search(present.begin(), present.end(), rows->Prefix(r))) {
          logger_.Debug("Message file found again, not deleting remote",
                        {{"uid", r.UID}, {"filename", rows->Name(r)}});
          continue;
        }
        if ((stopErr = scope.Err())) break;
        a->deleteRemote(r.UID);
      }
    }
  }
  Error opsErr = a->wait();
  // Cut off after the last file was queued: the operations that were left
  // undone say so.
  if (!stopErr) stopErr = scope.Err();
  if (stopErr) return Join({stopErr, opsErr});
  if (confirmErr) return Join({confirmErr, opsErr});
  if (opsErr) return opsErr;
  // A file sent while it changed, or left while still empty, has no row, and
  // its name is in the listing: with this print recorded, the next scan would
  // skip the folder and never send the file.
  if (a->uploadsLeft() > 0) return Error();
  return rememberFolder(listing);
}

Error Syncer::rememberFolder(const maildir::NameListing& listing) const {
  // Only a whole folder: one without cur or new prints as nothing.
  if (!listing.state().complete()) return Error();
  return Wrap(status_->SetFolderPrint(mailbox_, listing.print), "failed to update status");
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
