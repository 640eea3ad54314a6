// The changed-file path against Dovecot.
#include "tests/sync/fixture.h"

namespace vellmoor::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const std::string kSeen(flags::kSeen);
const std::string kFlagged(flags::kFlagged);

// Each case works in a mailbox of its own that holds one synchronised message
// (in cur, flags \Seen) and reports some paths; afterwards the three sides
// must agree again.
TEST_F(SyncTest, ChangedFilesArePushedOneByOne) {
  struct Case {
    std::string name;
    // Changes the folder and returns the paths to report; `file` is the
    // message's path, `prefix` its unique prefix.
    std::function<std::vector<std::string>(const std::string& dir, const std::string& file,
                                           const std::string& prefix)>
        change;
    std::vector<std::string> lines;  // expected log lines, "{uid}" for the message's UID
    std::string error;               // expected failure, or "" for success
    std::size_t server_count;
    flags::FlagList server_flags;  // the message's flags on the server afterwards
  };
  const Case cases[] = {
      {"old path after a change of letters",
       [](const std::string& dir, const std::string& file, const std::string& prefix) {
         std::filesystem::rename(file, dir + "/cur/" + prefix + ":2,FS");
         return std::vector<std::string>{file};
       },
       {"INF Detected flag change via rename mailbox={mb} old={name} new={new} uid={uid}"},
       "",
       1,
       {kFlagged, kSeen}},
      {"new path after a change of letters",
       [](const std::string& dir, const std::string& file, const std::string& prefix) {
         std::filesystem::rename(file, dir + "/cur/" + prefix + ":2,F");
         return std::vector<std::string>{dir + "/cur/" + prefix + ":2,F"};
       },
       {},
       "",
       1,
       {kFlagged}},
      {"new name, same letters",
       [](const std::string& dir, const std::string& file, const std::string& prefix) {
         std::filesystem::rename(file, dir + "/new/" + prefix + ":2,S");
         return std::vector<std::string>{dir + "/new/" + prefix + ":2,S"};
       },
       {"DBG No changes detected for file mailbox={mb} path={path}"},
       "",
       1,
       {kSeen}},
      {"never recorded, moved from new to cur, both paths",
       [](const std::string& dir, const std::string&, const std::string&) {
         std::ofstream(dir + "/cur/1700000000.moved:2,S") << Msg(9);
         return std::vector<std::string>{dir + "/new/1700000000.moved",
                                         dir + "/cur/1700000000.moved:2,S"};
       },
       {"DBG File not found locally or in status, nothing to do mailbox={mb} "
        "path={dir}/new/1700000000.moved",
        "INF New local file detected, uploading mailbox={mb} path={dir}/cur/1700000000.moved:2,S"},
       "",
       2,
       {kSeen}},
      {"removed before the phase, never recorded",
       [](const std::string& dir, const std::string&, const std::string&) {
         return std::vector<std::string>{dir + "/cur/1700000000.gone:2,"};
       },
       {"DBG File not found locally or in status, nothing to do mailbox={mb} "
        "path={dir}/cur/1700000000.gone:2,"},
       "",
       1,
       {kSeen}},
      {"recorded message removed",
       [](const std::string&, const std::string& file, const std::string&) {
         std::filesystem::remove(file);
         return std::vector<std::string>{file};
       },
       {"INF Local file deleted, deleting from remote mailbox={mb} path={file} uid={uid}"},
       "",
       0,
       {}},
      {"recorded message reported while cur is gone",
       [](const std::string& dir, const std::string& file, const std::string&) {
         // As an unmounted disk or a moved tree leaves it: nothing was deleted.
         std::filesystem::rename(dir + "/cur", dir + "/cur.away");
         return std::vector<std::string>{file};
       },
       {"ERR Failed to search for renamed file mailbox={mb} path={file} error=\"directory "
        "{dir}/cur is missing\"",
        "INF Sync changes applied mailbox={mb} downloaded=0 uploaded=0 flag_changes=0 deleted=0 "
        "errors=1"},
       "failed to sync files: sync had 1 errors",
       1,
       {kSeen}},
      {"directory that cannot be searched",
       [](const std::string& dir, const std::string&, const std::string&) {
         // A symbolic link to itself: every look-up through it fails.
         std::filesystem::create_symlink("loop", dir + "/cur/loop");
         return std::vector<std::string>{dir + "/cur/loop/1700000000.x:2,S"};
       },
       {"ERR Failed to get local message mailbox={mb} path={dir}/cur/loop/1700000000.x:2,S "
        "error=\"failed to stat file: stat {dir}/cur/loop/1700000000.x:2,S: too many levels of "
        "symbolic links\"",
        "INF Sync changes applied mailbox={mb} downloaded=0 uploaded=0 flag_changes=0 deleted=0 "
        "errors=1"},
       "failed to sync files: sync had 1 errors",
       1,
       {kSeen}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mb = "F" + std::to_string(++n);
    ASSERT_THAT(other_->CreateMailbox(scope_, mb), IsOk());
    const UID uid = Append(Msg(n), {kSeen}, mb);
    ASSERT_THAT(Sync(true, true, {}, std::nullopt, mb), IsOk());
    const std::string file = Dir(mb) + "/" + FileOf(uid, mb);
    const std::string name = Rows(mb)[uid].Filename;
    const std::string prefix = maildir::ExtractUniquePrefix(name);
    // Built first, as a worker builds it once the folder exists: the change
    // may take the folder's directories away.
    const Syncer syncer = MakeSyncer(mb);
    const std::vector<std::string> paths = c.change(Dir(mb), file, prefix);
    logs_.Clear();

    Error err = syncer.Sync(scope_, paths, false, false, std::nullopt);

    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_THAT(err, HasMessage(c.error));
    }
    const std::string list = Q(fmt::format("[{}]", fmt::join(paths, " ")));
    EXPECT_TRUE(
        logs_.Has(fmt::format("INF Starting file sync mailbox={} mailbox={} count={} paths={}", mb,
                              mb, paths.size(), list)));
    for (std::string want : c.lines) {
      want = fmt::format(fmt::runtime(want), fmt::arg("mb", mb), fmt::arg("uid", uid),
                         fmt::arg("name", Q(name)), fmt::arg("new", Q(prefix + ":2,FS")),
                         fmt::arg("path", Q(Dir(mb) + "/new/" + prefix + ":2,S")),
                         fmt::arg("dir", Dir(mb)), fmt::arg("file", Q(file)));
      EXPECT_TRUE(logs_.Has(want)) << want;
    }
    auto server = Server(mb);
    EXPECT_THAT(server, SizeIs(c.server_count));
    if (server.contains(uid)) {
      EXPECT_THAT(server[uid].Flags, ::testing::UnorderedElementsAreArray(c.server_flags));
    }
    std::filesystem::remove(Dir(mb) + "/cur/loop");
    if (std::filesystem::exists(Dir(mb) + "/cur.away")) {
      std::filesystem::rename(Dir(mb) + "/cur.away", Dir(mb) + "/cur");
    }
    EXPECT_TRUE(RoundTrip(mb));
  }
}

// The row of a reported file is the one whose unique prefix is the file's,
// byte for byte; a pattern look-up would take another message's row and swap
// the two messages' flags and names.
TEST_F(SyncTest, ChangedFileMatchesItsRowByExactPrefix) {
  struct Case {
    std::string recorded;  // a synchronised message's file
    std::string reported;  // a new file, reported by path
  };
  const Case cases[] = {
      {"100.xAy:2,", "100.x_y:2,F"},     // "_" matches any one character
      {"101.x%:2,", "101.x:2,F"},        // a recorded name that merely begins with the prefix
      {"102.abc:2,", "102.ABC:2,F"},     // other letter case
      {"5.ab,U=12:2,", "5.ab,U=1:2,F"},  // a longer UID continues the prefix
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    const std::string mb = "P" + std::to_string(++n);
    Folder(mb);
    Put("new/" + c.recorded, Msg(1), mb);
    ASSERT_THAT(Sync(true, false, {}, std::nullopt, mb), IsOk());  // uploaded and recorded
    const std::string path = Put("new/" + c.reported, Msg(2), mb);
    logs_.Clear();

    ASSERT_THAT(Sync(false, false, {path}, std::nullopt, mb), IsOk());

    EXPECT_TRUE(
        logs_.Has("INF New local file detected, uploading mailbox=" + mb + " path=" + Q(path)));
    auto server = Server(mb);
    EXPECT_THAT(server, SizeIs(2));
    if (!server.empty()) {
      EXPECT_THAT(server.begin()->second.Flags, IsEmpty());  // the recorded one is untouched
    }
    EXPECT_TRUE(RoundTrip(mb));
  }
}

TEST_F(SyncTest, TwoReportedFilesOfOnePrefixUploadOnce) {
  const std::string a = Put("cur/1700000000.twice:2,S", Msg(1));
  const std::string b = Put("new/1700000000.twice", Msg(1));

  ASSERT_THAT(Sync(false, false, {a, b}), IsOk());

  EXPECT_TRUE(
      logs_.Has("WRN Ignoring file whose unique prefix another file has mailbox=INBOX "
                "path=" +
                b));
  EXPECT_THAT(Server(), SizeIs(1));
  std::filesystem::remove(b);
  EXPECT_TRUE(RoundTrip());
}

}  // namespace
}  // namespace vellmoor::sync::testing
