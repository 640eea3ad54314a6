// One mailbox's Maildir folder, and the file names that carry a message's UID
// and flags.
//
// Layout: the mailbox "A/B" of an account lives in <root>/A/B, which holds tmp
// (messages being written), new (stored without \Seen) and cur (stored with
// \Seen, or moved there by a mail reader). Files are read from cur and new;
// tmp is never read. Directories inside cur and new (and the
// child mailboxes beside them) are ignored.
//
// File names written here look like
//
//   1700000000.5c0e7a12,U=42:2,FS
//
// seconds since the epoch, "." and 8 random hex digits, ",U=" and the UID,
// ":2," and the flag letters D F R S T (\Draft \Flagged \Answered \Seen
// \Deleted) in that order. The text before the first ":2," is the unique
// prefix: it names the message across flag changes. Names written by other
// programs are read as far as possible and never rejected, and a flag change
// keeps the letters they add (P for passed, keyword letters).
//
// Thread-safety: a Maildir is immutable; any number of threads may use one
// handle at once. No operation locks; concurrent operations are correct as long
// as they touch different files, since stores and renames rely on the atomicity
// of link(2) and of renaming without replacing. No operation ever replaces an
// existing file.
//
// Every call to the file system goes through the handle's Env (env.h), so
// tests can fail any of them (tests/support/fault_env.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/log/log.h"
#include "src/flags/flags.h"
#include "src/flags/uid.h"
#include "src/maildir/env.h"

namespace vellmoor::maildir {

// The failure of ReadFile for anything but a regular file (a directory, a
// FIFO, a device, a socket, or a symbolic link to one).
inline const Error ErrNotRegularFile = Sentinel("not a regular file");

// One listed message file.
struct Message {
  std::string Filename;   // the full path: directory joined with the bare name
  flags::FlagList Flags;  // read from the name
};

// A listing keyed by bare file name.
using Listing = std::map<std::string, Message>;

// One entry of cur or new as Maildir::ListEntries sees it.
struct Entry {
  std::string Filename;   // the full path: directory joined with the bare name
  flags::FlagList Flags;  // read from the name
  bool Regular = false;   // a regular file by its own type (a symbolic link is not one)
  bool InCur = false;     // in cur rather than new
};

// Which of its directories a mailbox's folder has. A folder that lacks cur
// or new (a disk not mounted, a tree moved away) says nothing about its
// messages: none of them counts as deleted while it is so. Each is a
// directory, or a symbolic link to one; anything else counts as missing.
struct FolderState {
  bool exists = false;   // the mailbox directory itself
  bool has_cur = false;  // cur
  bool has_new = false;  // new
  bool has_tmp = false;  // tmp, which no listing reads
  bool complete() const { return has_cur && has_new; }
};

// What a listing that found new and cur (or not) tells of its folder.
inline FolderState ListedState(bool has_new, bool has_cur) {
  FolderState state;
  state.exists = has_new || has_cur;
  state.has_cur = has_cur;
  state.has_new = has_new;
  return state;
}

// Every entry of a folder's new and cur, and which of the two exist.
struct EntryListing {
  std::vector<Entry> entries;  // new's entries, then cur's
  bool has_new = false;
  bool has_cur = false;
  FolderState state() const { return ListedState(has_new, has_cur); }
};

// What a folder's new and cur hold, summed up in 16 bytes: how many entries
// (directories aside) and the sum of a 64-bit hash of each entry's directory
// and name. Two listings of the same entries have the same print whatever
// their order; an entry added, removed, renamed or moved between new and cur
// changes it. The hash is fixed, so a print stored by one run of the program
// compares with a listing made by the next.
struct FolderPrint {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;

  // The entry `name` of cur (or of new) comes, or goes.
  void Add(bool cur, std::string_view name);
  void Remove(bool cur, std::string_view name);
  bool operator==(const FolderPrint&) const = default;
};

// A folder's new and cur as the local scan reads them: every name in one
// buffer and, per entry, what the scan needs, without a path or a flag list of
// its own (a folder of 50,000 messages lists in about 3 MB).
struct NameListing {
  struct Entry {
    std::uint32_t at = 0;      // where the name begins in `names`
    std::uint16_t size = 0;    // its length
    std::uint16_t prefix = 0;  // the length of its unique prefix
    flags::SystemFlags flags;  // of its letters
    bool cur = false;          // in cur rather than new
    bool regular = false;      // a regular file by its own type
  };
  std::string names;
  std::vector<Entry> entries;  // new's entries, then cur's
  bool has_new = false;
  bool has_cur = false;
  FolderPrint print;  // of exactly these entries
  FolderState state() const { return ListedState(has_new, has_cur); }

  std::string_view Name(const Entry& e) const { return {names.data() + e.at, e.size}; }
  std::string_view Prefix(const Entry& e) const { return {names.data() + e.at, e.prefix}; }
};

// What a file name says about its message.
struct ParsedFilename {
  std::optional<UID> uid;  // the ",U=" hint, when one can be read
  flags::FlagList flags;   // from the letters after ":2,"
};

// The text before the first ":2," of `filename`, or the whole name.
std::string ExtractUniquePrefix(std::string_view filename);

// Checks a mailbox name before it is used as a directory, so that every name
// has a folder of its own inside the tree. Fails, in this order of checks,
// with:
//   "mailbox name contains control character \"\x00\": \"..\x00\"" for the
//     first C0 control character or DEL anywhere in the name (both quoted);
//   "empty mailbox name";
// then, for the first offending "/"-separated component:
//   "mailbox name contains empty component: <name>" ("a//b", "/a", "a/");
//   "path traversal in mailbox name: <name>" for "..";
//   "mailbox name contains prohibited component \"cur\": <name>" for ".",
//     "cur", "new" or "tmp".
// Other names pass, "Cur", "..." and ".hidden" among them.
Error ValidateMailboxName(std::string_view mailbox);

// The mailbox's directory in the older flattened layout: `base` joined with the
// name in which every "/" is replaced by ".".
std::string GetLegacyMaildirPath(std::string_view base, std::string_view mailbox);

class Maildir {
 public:
  // Stores the values only; nothing is checked or touched. `root` is the
  // account's local path, `mailbox` the IMAP name ("/" separates levels),
  // `logger` receives this folder's log lines. `env` (not owned; must outlive
  // the handle) defaults to the real system calls.
  Maildir(std::string root, std::string mailbox, log::Logger logger, Env* env = Env::Default());

  const std::string& root() const { return path_; }
  const std::string& mailbox() const { return mailbox_; }

  // The mailbox directory: the root joined with the name. The name is not
  // checked here.
  std::string getMaildirPath() const;

  // Creates tmp, new and cur (with missing parents, mode 0700); existing ones
  // are fine. Fails with "invalid mailbox name: ..." (ValidateMailboxName)
  // before touching anything, or with "failed to create <dir>: mkdir ...",
  // keeping what was created.
  Error EnsureExists() const;

  // Which of its directories the folder has, by Env::Stat. Fails with
  // "failed to stat <dir>: ..." for a failure other than a missing one.
  Result<FolderState> State() const;
  // The path of the directory that keeps `state` from being complete: cur
  // when it is missing, else new.
  std::string MissingDirectory(const FolderState& state) const;

  // Removes again what EnsureExists made after `before` (a State) was taken:
  // those of tmp, new, cur and the mailbox directory that `before` lacked, in
  // that order, each only while it is empty. Stops at the first that cannot
  // be removed (one that holds something, say) with the Env's failure
  // ("rmdir <dir>: ...").
  Error RemoveMade(const FolderState& before) const;

  // Every non-directory entry of cur and then new (hidden files and symbolic
  // links included), keyed by bare name; a name in both gives new's entry.
  // Missing cur or new are empty. Fails with "failed to read directory <dir>:
  // ..." and no listing.
  Result<Listing> List() const;

  // Every entry of new and then cur except directories, with its kind; a
  // missing new or cur lists as empty and is reported in has_new / has_cur.
  // Reading new first means that a file a mail reader moves from new to cur
  // meanwhile (the only way messages move) is seen at least once, possibly
  // twice under its old and its new name. Fails with "failed to read
  // directory <dir>: ..." and no listing.
  Result<EntryListing> ListEntries() const;

  // Every entry of new and then cur except directories, as a NameListing; a
  // missing new or cur lists as empty and is reported in has_new / has_cur.
  // New is read first, as ListEntries does. Fails as ListEntries does.
  Result<NameListing> ListNames() const;

  // The FolderPrint of new and cur as they are now, read without keeping any
  // name; nullopt when new or cur is missing. Fails as ListEntries does.
  Result<std::optional<FolderPrint>> Print() const;

  // The full path of `name` in cur or new.
  std::string PathOf(bool cur, std::string_view name) const;

  // The full path of the file `filename` (a bare name). Tries new/<name> and
  // cur/<name>; when neither exists, logs "Falling back to slow message
  // matching" and takes the first file of new, then cur (in name order) with
  // the same unique prefix, so a file renamed for a flag change is still found.
  // New before cur: a file that a mail reader moves from new to cur meanwhile
  // (the only way messages move) is found in one of them.
  // Fails with exactly ErrNotExist when nothing matches; with "invalid message
  // file name: <quoted name>" for a name that is no bare name (empty, "." or
  // "..", or holding "/" or NUL); with "failed to stat file in cur: ..." /
  // "failed to stat file in new: ..." for other stat errors, and with "failed
  // to read directory <dir>: ..." when cur or new exists but cannot be read.
  Result<std::string> ResolveAbsPath(std::string_view filename) const;

  struct Found {
    std::string filename;  // bare name
    flags::FlagList flags;
  };
  // The first file of new, then cur (in name order) whose unique prefix is
  // exactly `prefix`. Fails with exactly ErrNotExist when there is none, or
  // with "failed to read directory <dir>: ..." when cur or new exists but
  // cannot be read (never "not found" for a file that might be there).
  Result<Found> FindByPrefix(std::string_view prefix) const;

  struct FileFlags {
    flags::FlagList flags;
    bool exists = false;
  };
  // The flags in the name of the file at `path`, when it exists (a missing file
  // is no failure). Other stat errors fail with "failed to stat file: ...".
  Result<FileFlags> GetFlagsByAbsPath(const std::string& path) const;

  // Stores a message under a new name carrying `uid` and `flags`, in cur when
  // the flags hold "\Seen", else in new, and returns the bare name. The data
  // is written to a new file in tmp (never to one that exists: two Adds that
  // chose the same name must not mix their messages), flushed to disk,
  // hard-linked into place (never replacing a file) and the destination
  // directory is flushed before Add returns, so a record written afterwards
  // never names a file that a crash could lose. Requires EnsureExists. Fails
  // with "failed to generate filename: ...", "failed to write message to tmp:
  // ..." or "failed to link message to cur|new: ..."; a failed Add leaves
  // nothing in cur or new, and removes what it wrote to tmp.
  Result<std::string> Add(UID uid, const flags::FlagList& flags, std::string_view data) const;

  // Add under the given bare name (as generateFilename makes one), for a
  // caller that must know the name before the file appears. Fails as Add
  // does, less the name's generation.
  Error AddAs(const std::string& name, const flags::FlagList& flags, std::string_view data) const;

  // Renames the file at `path` within its directory to NameWithFlags(its
  // name, diff); returns the new bare name. Letters standing for no system
  // flag (a mail client's P, keyword letters) are kept. A file in new stays
  // there. The rename never replaces a file: when the new name is taken (two
  // files of one unique prefix) it fails with "failed to update flags: rename
  // <path> <new path>: file exists" (EEXIST) and both files stay as they were.
  // Where the file system cannot rename without replacing, the file is linked
  // to the new name and then unlinked; failures then read "failed to update
  // flags: link ..." or "... remove ...". When the name does not change,
  // nothing is renamed; the file must exist ("failed to update flags: lstat
  // <path>: ..." otherwise). Other failures: "failed to update flags: rename
  // ...".
  Result<std::string> UpdateFlags(const std::string& path, const flags::FlagDiff& diff) const;

  // The name that UpdateFlags gives the file named `name`: its unique prefix,
  // ":2," and the characters after its first ":2," with the letters of the
  // system flags replaced by those of its flags with `diff` applied, every
  // other character kept, all in ascending order (ASCII order; a multi-byte
  // character sorts whole, by code point). "x:2,PSa" with \Flagged added
  // gives "x:2,FPSa"; a name without ":2," gains it.
  static std::string NameWithFlags(std::string_view name, const flags::FlagDiff& diff);

  // Removes the file at `path` (a symbolic link itself, not its target); the
  // failure is the system's ("remove <path>: ..."), so a missing file tests as
  // ErrNotExist.
  Error Delete(const std::string& path) const;

  // The content of the regular file at `path` (or that a symbolic link there
  // points to), as large as the file was when opened: a file that grows
  // meanwhile is read up to that size, one that shrinks up to its end. Never
  // blocks on a FIFO. Fails with the system's failure ("open <path>: ...",
  // "read <path>: ..."; a missing file tests as ErrNotExist; ENOMEM when the
  // content does not fit in memory), or with "read <path>: not a regular file"
  // (ErrNotRegularFile) for a directory, FIFO, device or socket.
  Result<std::string> ReadFile(const std::string& path) const;

  // File names. These read no field of the handle except the random source.

  // A new name for a message: "<seconds>.<8 hex digits>,U=<uid>:2,<letters>".
  // Fails only when the random source does, with the source's failure.
  Result<std::string> generateFilename(UID uid, const flags::FlagList& flags) const;

  // The sorted letters of the system flags in `flags`; other flags give none,
  // a repeated flag its letter twice.
  static std::string formatFlags(const flags::FlagList& flags);

  // The UID hint and the flags of any file name; never fails.
  static ParsedFilename parseFilename(std::string_view filename);

  // The flags of the letters in `letters`, in their order; other characters
  // are skipped.
  static flags::FlagList parseFlags(std::string_view letters);

  // The flags that the letters of the file name `filename` say, as a set.
  static flags::SystemFlags FlagsOfName(std::string_view filename);

  // The UID hint of a file name, if one can be read.
  static std::optional<UID> ExtractTentativeUID(std::string_view filename);

 private:
  Error readDir(const std::string& dir, Listing* listing) const;
  // The first entry of cur, then new, whose unique prefix equals `prefix`:
  // its directory and bare name, or nothing. Fails when cur or new exists but
  // cannot be read.
  Result<std::optional<std::pair<std::string, std::string>>> scanForPrefix(
      std::string_view prefix) const;

  std::string path_;
  std::string mailbox_;
  log::Logger logger_;
  Env* env_;
};

// The handle of `mailbox` under `root`; see Maildir's constructor.
inline Maildir New(std::string root, std::string mailbox, log::Logger logger) {
  return Maildir(std::move(root), std::move(mailbox), std::move(logger));
}

}  // namespace vellmoor::maildir
