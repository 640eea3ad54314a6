// Maildir::ListEntries: the listing the synchroniser's local scan works from.
#include <cerrno>

#include "lib/base/path.h"
#include "src/maildir/maildir.h"

namespace vellmoor::maildir {

Result<EntryListing> Maildir::ListEntries() const {
  const std::string dir = getMaildirPath();
  EntryListing listing;
  // new before cur: see the header.
  for (const bool in_cur : {false, true}) {
    const std::string sub = path::Join({dir, in_cur ? "cur" : "new"});
    std::size_t first = listing.entries.size();
    Error err = env_->ReadDir(sub, [&](const DirEntry& e) {
      if (e.is_dir) return;
      // `sub` is clean and an entry name holds no "/": this is the lexical join.
      listing.entries.push_back(Entry{.Filename = sub + "/" + std::string(e.name),
                                      .Flags = parseFilename(e.name).flags,
                                      .Regular = e.is_regular,
                                      .InCur = in_cur});
    });
    if (err && IsErrno(err, ENOENT) && listing.entries.size() == first) continue;  // missing
    if (err) return Fail(Wrapf(err, "failed to read directory {}", sub));
    (in_cur ? listing.has_cur : listing.has_new) = true;
  }
  return listing;
}

}  // namespace vellmoor::maildir
