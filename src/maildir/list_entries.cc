// The listings the synchroniser works from: ListEntries (every entry with its
// path and flags), ListNames (the same, compact, with the folder's print) and
// Print (the print alone).
#include <cerrno>

#include "lib/base/path.h"
#include "src/maildir/maildir.h"

namespace vellmoor::maildir {
namespace {

// A fixed 64-bit hash of one entry (FNV-1a over the directory's name, "/" and
// the entry's name, then a finaliser that spreads every input bit over the
// result, so that sums of such hashes do not cancel out by accident).
std::uint64_t EntryHash(bool cur, std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325u;
  auto mix = [&](std::string_view part) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 0x100000001b3u;
    }
  };
  mix(cur ? "cur/" : "new/");
  mix(name);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9u;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebu;
  h ^= h >> 31;
  return h;
}

}  // namespace

void FolderPrint::Add(bool cur, std::string_view name) {
  ++count;
  sum += EntryHash(cur, name);
}

void FolderPrint::Remove(bool cur, std::string_view name) {
  --count;
  sum -= EntryHash(cur, name);
}

std::string Maildir::PathOf(bool cur, std::string_view name) const {
  return path::Join({getMaildirPath(), cur ? "cur" : "new", name});
}

namespace {

// Reads new and then cur (see the header), calling `fn` with every entry that
// is not a directory and whether it is in cur; `has_new` / `has_cur` tell
// which of the two exist.
template <typename Fn>
Error ReadNewThenCur(Env* env, const std::string& dir, bool* has_new, bool* has_cur, Fn&& fn) {
  for (const bool in_cur : {false, true}) {
    const std::string sub = path::Join({dir, in_cur ? "cur" : "new"});
    bool any = false;
    Error err = env->ReadDir(sub, [&](const DirEntry& e) {
      any = true;
      if (!e.is_dir) fn(e, in_cur);
    });
    if (err && IsErrno(err, ENOENT) && !any) continue;  // missing
    if (err) return Wrapf(err, "failed to read directory {}", sub);
    *(in_cur ? has_cur : has_new) = true;
  }
  return Error();
}

}  // namespace

Result<EntryListing> Maildir::ListEntries() const {
  const std::string dir = getMaildirPath();
  EntryListing listing;
  Error err = ReadNewThenCur(env_, dir, &listing.has_new, &listing.has_cur,
                             [&](const DirEntry& e, bool in_cur) {
                               // A clean directory joined with a name that holds
                               // no "/": the lexical join.
                               listing.entries.push_back(Entry{
                                   .Filename = path::Join({dir, in_cur ? "cur" : "new"}) + "/" +
                                               std::string(e.name),
                                   .Flags = parseFilename(e.name).flags,
                                   .Regular = e.is_regular,
                                   .InCur = in_cur});
                             });
  if (err) return Fail(err);
  return listing;
}

Result<NameListing> Maildir::ListNames() const {
  NameListing listing;
  Error err = ReadNewThenCur(
      env_, getMaildirPath(), &listing.has_new, &listing.has_cur,
      [&](const DirEntry& e, bool in_cur) {
        NameListing::Entry entry;
        entry.at = static_cast<std::uint32_t>(listing.names.size());
        entry.size = static_cast<std::uint16_t>(e.name.size());
        entry.prefix = static_cast<std::uint16_t>(std::min(e.name.find(":2,"), e.name.size()));
        entry.flags = FlagsOfName(e.name);
        entry.cur = in_cur;
        entry.regular = e.is_regular;
        listing.names += e.name;
        listing.entries.push_back(entry);
        listing.print.Add(in_cur, e.name);
      });
  if (err) return Fail(err);
  return listing;
}

Result<std::optional<FolderPrint>> Maildir::Print() const {
  FolderPrint print;
  bool has_new = false;
  bool has_cur = false;
  Error err = ReadNewThenCur(env_, getMaildirPath(), &has_new, &has_cur,
                             [&](const DirEntry& e, bool in_cur) { print.Add(in_cur, e.name); });
  if (err) return Fail(err);
  if (!has_new || !has_cur) return std::nullopt;
  return print;
}

}  // namespace vellmoor::maildir
