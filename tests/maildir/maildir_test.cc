/*
 * Tests a Maildir store on a real temporary directory: mailbox-name checks, the dotted legacy
 * path, folder creation, listing, resolving a recorded name, prefix search, flag reading, renaming
 * for flag changes, deleting and reading. Each TEST_F gets a fresh root from TempRootTest and
 * places files with Put, Mkdir or raw system calls. It then calls one Maildir method and checks
 * both the result and what is left on disk. The result can be a value, an error message, an errno
 * or ErrNotExist. A capturing logger lets the tests see when ResolveAbsPath falls back to its slow
 * match.
 */
#include "src/maildir/maildir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/text.h"
#include "tests/maildir/fixture.h"

namespace vellmoor::maildir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::vellmoor::testing::ErrnoIs;
using ::vellmoor::testing::ErrorIs;
using ::vellmoor::testing::HasMessage;
using ::vellmoor::testing::IsOk;

const std::string kSeen = "\\Seen", kFlagged = "\\Flagged", kDraft = "\\Draft";

class MaildirTest : public testing::TempRootTest {
 protected:
  // Every box shares the fixture's capturing logger, so a test clears logs_ before any call whose
  // lines it checks.
  Maildir Box(const std::string& mailbox) { return Maildir(root_, mailbox, CapturingLogger()); }
};

TEST(MailboxNameTest, ValidateMailboxName) {
  struct Case {
    std::string name, error;
  };
  // The expected messages fix the order of checks: empty first, then control characters anywhere
  // in the name, then components from left to right. In that pass the first ".", empty, ".." or
  // cur/new/tmp component decides. "Cur" passes, so the reserved names are matched
  // case-sensitively.
  const Case cases[] = {
      {"INBOX", ""},
      {"Archive/2024", ""},
      {"...", ""},
      {"Cur", ""},
      {"a/..b", ""},
      {"a/.b", ""},
      {"caf\xc3\xa9/\xe2\x82\xac", ""},
      {"", "empty mailbox name"},
      {".", "mailbox name contains prohibited component \".\": ."},
      {"a/./b", "mailbox name contains prohibited component \".\": a/./b"},
      {"a//b", "mailbox name contains empty component: a//b"},
      {"/abs", "mailbox name contains empty component: /abs"},
      {"a/", "mailbox name contains empty component: a/"},
      // A NUL would end the name for every system call: "..\0" would be "..".
      {std::string("..\0", 3), "mailbox name contains control character \"\\x00\": \"..\\x00\""},
      {std::string("a\0/b", 4), "mailbox name contains control character \"\\x00\": \"a\\x00/b\""},
      {"a\nb", "mailbox name contains control character \"\\n\": \"a\\nb\""},
      {"a\x1b[2Jb", "mailbox name contains control character \"\\x1b\": \"a\\x1b[2Jb\""},
      {"del\x7f", "mailbox name contains control character \"\\x7f\": \"del\\x7f\""},
      // Control characters are refused before any component is looked at.
      {"../\t", "mailbox name contains control character \"\\t\": \"../\\t\""},
      {"..", "path traversal in mailbox name: .."},
      {"a/../b", "path traversal in mailbox name: a/../b"},
      {"a/..", "path traversal in mailbox name: a/.."},
      {"cur", "mailbox name contains prohibited component \"cur\": cur"},
      {"Archive/cur", "mailbox name contains prohibited component \"cur\": Archive/cur"},
      {"a/tmp/new", "mailbox name contains prohibited component \"tmp\": a/tmp/new"},
      // The first offending component decides.
      {"new/../x", "mailbox name contains prohibited component \"new\": new/../x"},
      {"../new", "path traversal in mailbox name: ../new"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateMailboxName(c.name).Message(), c.error) << c.name;
  }
}

TEST(MailboxNameTest, GetLegacyMaildirPath) {
  // Slashes become dots, and a trailing slash on the base adds no second separator.
  EXPECT_EQ(GetLegacyMaildirPath("/base", "Archive/2024"), "/base/Archive.2024");
  EXPECT_EQ(GetLegacyMaildirPath("/base/", "INBOX"), "/base/INBOX");
  EXPECT_EQ(GetLegacyMaildirPath("/base", "a.b/c"), "/base/a.b.c");
}

TEST_F(MaildirTest, EnsureExistsCreatesNestedFoldersPrivateAndIsRepeatable) {
  // The umask is cleared around the call so the 0700 checked below comes from EnsureExists, not
  // the process mask. It is restored before the first assertion can return early.
  const mode_t old_mask = ::umask(0);
  Maildir md = Box("Archive/2024");
  Error first = md.EnsureExists();
  ::umask(old_mask);
  ASSERT_FALSE(first) << first.Message();
  EXPECT_EQ(md.getMaildirPath(), root_ + "/Archive/2024");
  EXPECT_THAT(Names("Archive"), ElementsAre("2024"));
  EXPECT_THAT(Names("Archive/2024"), ElementsAre("cur", "new", "tmp"));
  // The parent made on the way, the mailbox and its cur subfolder all must be 0700.
  for (const char* dir : {"Archive", "Archive/2024", "Archive/2024/cur"}) {
    struct stat st;
    ASSERT_EQ(::stat(Abs(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // A second call on a complete folder succeeds and leaves existing messages alone.
  Put("Archive/2024/cur/keep:2,S");
  EXPECT_FALSE(md.EnsureExists());
  EXPECT_THAT(Names("Archive/2024/cur"), ElementsAre("keep:2,S"));
}

TEST_F(MaildirTest, EnsureExistsFailures) {
  // Invalid names are refused before any directory is made, as the empty root checked below shows.
  Error err = Box("a/../../escape").EnsureExists();
  EXPECT_EQ(err.Message(), "invalid mailbox name: path traversal in mailbox name: a/../../escape");
  err = Box("x/new").EnsureExists();
  EXPECT_EQ(err.Message(),
            "invalid mailbox name: mailbox name contains prohibited component \"new\": x/new");
  EXPECT_THAT(Names(""), IsEmpty());

  // A file where the mailbox directory should be.
  Put("Plain", "");
  // The error names tmp while the failing mkdir is the mailbox directory. So tmp is the first
  // subfolder tried, and its parents are made with it. ENOTDIR is passed through.
  err = Box("Plain").EnsureExists();
  EXPECT_EQ(err.Message(), fmt::format("failed to create {0}/Plain/tmp: mkdir {0}/Plain: not a "
                                       "directory",
                                       root_));
  EXPECT_TRUE(IsErrno(err, ENOTDIR));

  // The loop stops at the first failure and keeps what it made.
  Put("Half/cur", "");
  // With cur a plain file, tmp and new still exist afterwards, so both are made before cur.
  // Nothing made earlier is removed on failure.
  err = Box("Half").EnsureExists();
  EXPECT_EQ(err.Message(), fmt::format("failed to create {0}/Half/cur: mkdir {0}/Half/cur: not a "
                                       "directory",
                                       root_));
  EXPECT_THAT(Names("Half"), ElementsAre("cur", "new", "tmp"));
}

TEST_F(MaildirTest, ListReadsCurAndNewOnly) {
  Maildir md = Box("INBOX");
  // The mailbox has no directories yet, and that lists as empty rather than failing.
  Result<Listing> empty = md.List();
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_THAT(*empty, IsEmpty());

  Put("INBOX/cur/1.a,U=1:2,FS");
  Put("INBOX/cur/both:2,S");
  Put("INBOX/new/both:2,");
  Put("INBOX/new/.hidden");
  Put("INBOX/new/2.b,U=2");
  Put("INBOX/tmp/3.c,U=3:2,");
  Mkdir("INBOX/cur/subdir:2,S");
  Mkdir("INBOX/Child/cur");
  ASSERT_EQ(::symlink("/nonexistent", Abs("INBOX/cur/link:2,D").c_str()), 0);

  Result<Listing> got = md.List();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::string> names;
  for (const auto& [name, msg] : *got) names.push_back(name);
  // Keys are whole names in sorted order, so "both:2," and "both:2,S" are two entries. The tmp
  // file, the cur subdirectory and Child are left out, while the dot-file and the dangling link
  // are listed.
  EXPECT_THAT(names,
              ElementsAre(".hidden", "1.a,U=1:2,FS", "2.b,U=2", "both:2,", "both:2,S", "link:2,D"));
  EXPECT_EQ(got->at("1.a,U=1:2,FS").Filename, Abs("INBOX/cur/1.a,U=1:2,FS"));
  EXPECT_THAT(got->at("1.a,U=1:2,FS").Flags, ElementsAre(kFlagged, kSeen));
  EXPECT_EQ(got->at("link:2,D").Filename, Abs("INBOX/cur/link:2,D"));
  EXPECT_THAT(got->at("2.b,U=2").Flags, IsEmpty());
}

TEST_F(MaildirTest, ListNameInCurAndNewGivesNewEntry) {
  Put("INBOX/cur/same");
  Put("INBOX/new/same");
  // One name in both cur and new gives a single entry, and it points into new.
  Result<Listing> got = Box("INBOX").List();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("same").Filename, Abs("INBOX/new/same"));
}

TEST_F(MaildirTest, ListFailsWhenADirectoryCannotBeRead) {
  Put("INBOX/new/1:2,");
  // cur is a regular file, so List fails as a whole with the open error even though new is
  // readable.
  Put("INBOX/cur", "not a directory");
  Result<Listing> got = Box("INBOX").List();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().Message(),
      fmt::format("failed to read directory {0}/INBOX/cur: open {0}/INBOX/cur: not a directory",
                  root_));
}

TEST_F(MaildirTest, ResolveAbsPath) {
  Put("INBOX/cur/1.a,U=1:2,S");
  Put("INBOX/new/2.b,U=2:2,");
  Put("INBOX/new/3.c,U=3:2,FS");  // renamed by a mail reader since it was recorded
  Put("INBOX/new/4.d,U=4:2,S");    // new wins over cur: a file moving from new
  Put("INBOX/cur/4.d,U=4:2,F");    // to cur meanwhile is never missed in both
  Mkdir("INBOX/cur/5.e,U=5:2,F");  // a directory never matches
  Maildir md = Box("INBOX");

  struct Case {
    std::string name, want;
    bool logs_fallback;
  };
  // A name found as given logs nothing. A name that is not found is matched by its unique prefix,
  // new before cur, and logs one debug line. That is why "4.d,U=4:2," resolves into new although
  // cur also matches.
  const Case cases[] = {
      {"1.a,U=1:2,S", "INBOX/cur/1.a,U=1:2,S", false},
      {"2.b,U=2:2,", "INBOX/new/2.b,U=2:2,", false},
      {"3.c,U=3:2,", "INBOX/new/3.c,U=3:2,FS", true},
      {"3.c,U=3", "INBOX/new/3.c,U=3:2,FS", true},
      {"4.d,U=4:2,", "INBOX/new/4.d,U=4:2,S", true},
  };
  for (const Case& c : cases) {
    logs_.Clear();
    Result<std::string> got = md.ResolveAbsPath(c.name);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, Abs(c.want)) << c.name;
    if (c.logs_fallback) {
      EXPECT_THAT(Lines(),
                  ElementsAre(fmt::format(
                      "DBG Falling back to slow message matching basename=\"{}\"", c.name)));
    } else {
      EXPECT_THAT(Lines(), IsEmpty()) << c.name;
    }
  }

  // A directory with a matching prefix does not count. "1.a" is not any file's unique prefix. So
  // all three give ErrNotExist with a plain message.
  for (const char* missing : {"9.z,U=9:2,S", "5.e,U=5:2,", "1.a"}) {
    Result<std::string> got = md.ResolveAbsPath(missing);
    ASSERT_FALSE(got.has_value()) << missing;
    EXPECT_EQ(got.error().Message(), "file does not exist");
    EXPECT_TRUE(Is(got.error(), ErrNotExist));
  }
}

// A recorded name is a bare name. Joined as a path, "" would give cur itself,
// "../../x" a file outside the folder.
TEST_F(MaildirTest, ResolveAbsPathRefusesWhatIsNoBareName) {
  Put("INBOX/cur/1.a,U=1:2,S");
  Put("outside:2,S");
  Maildir md = Box("INBOX");
  // The last name is 13 bytes with a NUL after "1.a,U=1:2,S". Each name must fail as invalid, not
  // as not existing.
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "../../outside:2,S", "../cur/1.a,U=1:2,S",
                                std::string("1.a,U=1:2,S\0x", 13)}) {
    Result<std::string> got = md.ResolveAbsPath(name);
    EXPECT_THAT(got, HasMessage("invalid message file name: " + text::Quote(name)));
    EXPECT_THAT(got, ::testing::Not(ErrorIs(ErrNotExist))) << "would read as a deletion";
  }
}

TEST_F(MaildirTest, ResolveAbsPathStatFailures) {
  // A symbolic link loop cannot be looked up.
  Mkdir("INBOX/cur");
  Mkdir("INBOX/new");
  // Each link points to itself, so stat fails with ELOOP. The failure is returned with the folder
  // it was looked up in, not treated as missing.
  ASSERT_EQ(::symlink("loop", Abs("INBOX/cur/loop").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", Abs("INBOX/new/loop2").c_str()), 0);
  Maildir md = Box("INBOX");
  Result<std::string> got = md.ResolveAbsPath("loop");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            fmt::format("failed to stat file in cur: stat {}/INBOX/cur/loop: too many levels of "
                        "symbolic links",
                        root_));
  EXPECT_TRUE(IsErrno(got.error(), ELOOP));
  got = md.ResolveAbsPath("loop2");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("failed to stat file in new: stat "));
}

TEST_F(MaildirTest, ResolveAbsPathFallbackSkipsMissingCur) {
  // With no cur directory at all, the fallback still searches new and finds the file.
  Put("INBOX/new/7.x,U=7:2,S");
  Result<std::string> got = Box("INBOX").ResolveAbsPath("7.x,U=7:2,");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, Abs("INBOX/new/7.x,U=7:2,S"));
}

TEST_F(MaildirTest, FindByPrefix) {
  // Both folders hold a file with prefix "1.a,U=1", and the one in new is returned.
  Put("INBOX/new/1.a,U=1:2,S");  // new first
  Put("INBOX/cur/1.a,U=1:2,FD");
  Put("INBOX/cur/2.b,U=2");
  Put("INBOX/cur/2.b,U=20:2,S");
  Maildir md = Box("INBOX");

  Result<Maildir::Found> got = md.FindByPrefix("1.a,U=1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->filename, "1.a,U=1:2,S");
  EXPECT_THAT(got->flags, ElementsAre(kSeen));

  // The exact name "2.b,U=2" matches, and "2.b,U=20:2,S" does not, although its text starts with
  // the argument.
  got = md.FindByPrefix("2.b,U=2");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->filename, "2.b,U=2");
  EXPECT_THAT(got->flags, IsEmpty());

  // The argument is compared as it is, not reduced to its own prefix.
  for (const char* prefix : {"1.a,U=1:2,FD", "1.a", "3.c,U=3"}) {
    got = md.FindByPrefix(prefix);
    ASSERT_FALSE(got.has_value()) << prefix;
    EXPECT_TRUE(Is(got.error(), ErrNotExist));
    EXPECT_EQ(got.error().Message(), "file does not exist");
  }
  // FindByPrefix logs nothing, unlike ResolveAbsPath's fallback.
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(MaildirTest, GetFlagsByAbsPath) {
  Maildir md = Box("INBOX");
  const std::string present = Put("INBOX/cur/1.a,U=1:2,SF");
  Result<Maildir::FileFlags> got = md.GetFlagsByAbsPath(present);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->exists);
  // Flags follow the letter order in the name: "SF" gives Seen, then Flagged.
  EXPECT_THAT(got->flags, ElementsAre(kSeen, kFlagged));

  // A missing file is a success with exists false and no flags, not an error.
  got = md.GetFlagsByAbsPath(Abs("INBOX/cur/gone:2,S"));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->exists);
  EXPECT_THAT(got->flags, IsEmpty());

  const std::string not_dir = Abs("INBOX/cur/1.a,U=1:2,SF/below");
  // A path below a regular file fails with ENOTDIR, and that is reported as an error rather than
  // as missing.
  got = md.GetFlagsByAbsPath(not_dir);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            fmt::format("failed to stat file: stat {}: not a directory", not_dir));
}

TEST_F(MaildirTest, UpdateFlagsRenamesInPlace) {
  Maildir md = Box("INBOX");
  struct Case {
    std::string rel;
    flags::FlagDiff diff;
    std::string want;
  };
  // The cases cover these rules: a file in new stays in new even when \Seen is added; a name
  // without info gains ":2,"; foreign letters are kept and everything is sorted; an empty diff
  // keeps the name; and one call can remove and add.
  const Case cases[] = {
      // Stays in new even with \Seen.
      {"INBOX/new/987.0a1b2c3d,U=5:2,", {.ToAdd = {kSeen}}, "987.0a1b2c3d,U=5:2,S"},
      {"INBOX/cur/no-info", {.ToAdd = {kFlagged, kSeen}}, "no-info:2,FS"},
      {"INBOX/cur/other:2,aS", {.ToAdd = {kFlagged}}, "other:2,FSa"},
      {"INBOX/cur/same:2,S", {}, "same:2,S"},
      {"INBOX/cur/rm:2,DFS", {.ToAdd = {"\\Answered"}, .ToRemove = {kFlagged}}, "rm:2,DRS"},
  };
  for (const Case& c : cases) {
    const std::string old_path = Put(c.rel, "body of " + c.rel);
    Result<std::string> got = md.UpdateFlags(old_path, c.diff);
    ASSERT_TRUE(got.has_value()) << c.rel << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
    const std::string dir = c.rel.substr(0, c.rel.rfind('/'));
    EXPECT_TRUE(Exists(dir + "/" + c.want)) << c.rel;
    // The old name must be gone only when the name actually changed.
    if (c.want != c.rel.substr(dir.size() + 1)) {
      EXPECT_FALSE(Exists(c.rel));
    }
    Result<std::string> body = md.ReadFile(Abs(dir + "/" + c.want));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "body of " + c.rel);
  }

  const std::string gone = Abs("INBOX/cur/gone:2,");
  // A missing source fails in the rename, and its ENOENT still tests as ErrNotExist.
  Result<std::string> got = md.UpdateFlags(gone, {.ToAdd = {kSeen}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            fmt::format("failed to update flags: rename {0} {1}/INBOX/cur/gone:2,S: no such file "
                        "or directory",
                        gone, root_));
  EXPECT_TRUE(Is(got.error(), ErrNotExist));
}

// Two files of one message (a mail reader's copy, say) must both survive a
// flag change that would give one the other's name.
TEST_F(MaildirTest, UpdateFlagsNeverReplacesAnotherFile) {
  Maildir md = Box("INBOX");
  const std::string mine = Put("INBOX/cur/p,U=1:2,S", "mine");
  const std::string other = Put("INBOX/cur/p,U=1:2,FS", "other");
  // The new name is taken, so the rename must fail with EEXIST and both bodies must stay as they
  // were.
  Result<std::string> got = md.UpdateFlags(mine, {.ToAdd = {kFlagged}});
  EXPECT_THAT(got, ErrnoIs(EEXIST));
  EXPECT_THAT(got, HasMessage(fmt::format("failed to update flags: rename {} {}: file exists", mine,
                                          other)));
  EXPECT_THAT(md.ReadFile(mine), ::testing::Optional(std::string("mine")));
  EXPECT_THAT(md.ReadFile(other), ::testing::Optional(std::string("other")));
}

TEST_F(MaildirTest, UpdateFlagsToTheSameNameChecksTheFileOnly) {
  Maildir md = Box("INBOX");
  const std::string p = Put("INBOX/cur/same:2,FS");
  struct stat before;
  ASSERT_EQ(::stat(Abs("INBOX/cur").c_str(), &before), 0);
  // Adding a flag the name already has gives the same name back and leaves the file where it is.
  EXPECT_THAT(md.UpdateFlags(p, {.ToAdd = {kSeen}}), ::testing::Optional(std::string("same:2,FS")));
  EXPECT_TRUE(Exists("INBOX/cur/same:2,FS"));

  const std::string gone = Abs("INBOX/cur/gone:2,S");
  // When the name does not change, the file is only checked with lstat. A missing file fails there
  // with ErrNotExist.
  Result<std::string> got = md.UpdateFlags(gone, {.ToAdd = {kSeen}});
  EXPECT_THAT(got, ErrorIs(ErrNotExist));
  EXPECT_THAT(got, HasMessage(fmt::format("failed to update flags: lstat {}: no such file or "
                                          "directory",
                                          gone)));
}

TEST_F(MaildirTest, DeleteAndReadFileReturnSystemFailures) {
  Maildir md = Box("INBOX");
  // The body has a NUL and CRLF and must come back byte for byte. An empty file reads as "".
  const std::string p = Put("INBOX/cur/1:2,S", std::string("a\0b\r\n", 5));
  Result<std::string> body = md.ReadFile(p);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, std::string("a\0b\r\n", 5));
  const std::string empty = Put("INBOX/cur/empty:2,", "");
  body = md.ReadFile(empty);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "");

  EXPECT_FALSE(md.Delete(p));
  EXPECT_FALSE(Exists("INBOX/cur/1:2,S"));

  // A second delete reports remove's ENOENT as ErrNotExist, and so does a read of the deleted
  // path.
  Error err = md.Delete(p);
  EXPECT_EQ(err.Message(), fmt::format("remove {}: no such file or directory", p));
  EXPECT_TRUE(Is(err, ErrNotExist));
  body = md.ReadFile(p);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().Message(), fmt::format("open {}: no such file or directory", p));
  EXPECT_TRUE(Is(body.error(), ErrNotExist));
}

// Whatever stands in a folder under a message's name, ReadFile neither blocks
// nor reads without end: only a regular file is read.
TEST_F(MaildirTest, ReadFileRefusesWhatIsNotARegularFile) {
  Maildir md = Box("INBOX");
  // A directory, a fifo, a link to /dev/zero and a link to the fifo are all refused. This shows
  // the type is judged after following links.
  Mkdir("INBOX/cur/dir:2,");
  ASSERT_EQ(::mkfifo(Abs("INBOX/cur/fifo:2,").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", Abs("INBOX/cur/zero:2,").c_str()), 0);
  ASSERT_EQ(::symlink("../cur/fifo:2,", Abs("INBOX/cur/to-fifo:2,").c_str()), 0);
  for (const char* name : {"dir:2,", "fifo:2,", "zero:2,", "to-fifo:2,"}) {
    const std::string p = Abs(std::string("INBOX/cur/") + name);
    Result<std::string> got = md.ReadFile(p);
    EXPECT_THAT(got, ErrorIs(ErrNotRegularFile)) << name;
    EXPECT_THAT(got, HasMessage("read " + p + ": not a regular file"));
  }
  // A symbolic link to a message is read like the message.
  Put("INBOX/cur/real:2,", "body");
  // A link to a regular file is followed and read.
  ASSERT_EQ(::symlink("real:2,", Abs("INBOX/cur/link:2,").c_str()), 0);
  EXPECT_THAT(md.ReadFile(Abs("INBOX/cur/link:2,")), ::testing::Optional(std::string("body")));
}

}  // namespace
}  // namespace vellmoor::maildir
