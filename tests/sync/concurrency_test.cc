// The operation pools under load: both kinds of operations in flight at once
// over one connection, one folder and one repository, and the limit of 16
// running operations per group. Run under ThreadSanitizer (make tsan).
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/fault_env.h"
#include "tests/sync/fixture.h"
#include "tests/sync/scripted_fixture.h"

namespace vellmoor::sync::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::SizeIs;
using ::vellmoor::testing::FaultEnv;

// At most this many operations of one group run at once.
constexpr int kLimit = 16;

const std::string kSeen(flags::kSeen);
const std::string kFlagged(flags::kFlagged);

// A gate for one kind of file-system call: calls wait at it until it opens;
// counts how many wait at once.
class Gate {
 public:
  void Pass() {
    MutexLock lock(mu_);
    ++waiting_;
    most_ = std::max(most_, waiting_);
    cv_.NotifyAll();
    while (!open_) cv_.Wait(mu_);
    --waiting_;
  }
  // Waits until `n` calls wait at the gate; false after `limit`.
  bool AwaitWaiting(int n, std::chrono::milliseconds limit) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waiting_ < n) {
      if (!cv_.WaitUntil(mu_, deadline)) return waiting_ >= n;
    }
    return true;
  }
  int waiting() {
    MutexLock lock(mu_);
    return waiting_;
  }
  int most() {
    MutexLock lock(mu_);
    return most_;
  }
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int waiting_ GUARDED_BY(mu_) = 0;
  int most_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

// The real system calls, except that Link (the last step of storing a
// downloaded message: a network operation) and renaming (a local flag update:
// a local operation) wait at gates.
class GateEnv : public maildir::EnvWrapper {
 public:
  GateEnv() : EnvWrapper(maildir::Env::Default()) {}
  Error Link(const std::string& from, const std::string& to) override {
    link.Pass();
    return EnvWrapper::Link(from, to);
  }
  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    rename.Pass();
    return EnvWrapper::RenameNoReplace(from, to);
  }

  Gate link;
  Gate rename;
};

// A full remote scan whose messages alternate between new ones (downloads) and
// recorded ones whose flags changed (local flag updates): both groups fill up
// to 16 running operations, and the scan waits for room before the 33rd.
TEST_F(SyncTest, SixteenOperationsOfEachGroupRunAtOnceAndNoMore) {
  std::vector<UID> uids;
  for (int i = 0; i < 80; ++i) uids.push_back(Append(Msg(i)));
  ASSERT_THAT(Sync(false, true), IsOk());
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (i % 2 == 0) {  // never downloaded
      std::filesystem::remove(Dir() + "/" + FileOf(uids[i]));
      ExecSQL(repo_.databasePath(), fmt::format("DELETE FROM messages WHERE uid = {}", uids[i]));
    } else {
      Store(uids[i], {kFlagged}, {});
    }
  }
  ExecSQL(repo_.databasePath(), "UPDATE mailbox_state SET highestmodseq = 0");  // a full scan
  GateEnv env;
  Syncer s = MakeSyncer("INBOX", &env);
  Error err;
  std::thread sync([&] { err = s.Sync(scope_, {}, false, true, std::nullopt); });

  EXPECT_TRUE(env.link.AwaitWaiting(kLimit, 30s));
  EXPECT_TRUE(env.rename.AwaitWaiting(kLimit, 30s));
  std::this_thread::sleep_for(300ms);  // room for a seventeenth, which must not come
  EXPECT_EQ(env.link.waiting(), kLimit);
  EXPECT_EQ(env.rename.waiting(), kLimit);
  env.link.Open();
  env.rename.Open();
  sync.join();

  EXPECT_THAT(err, IsOk());
  EXPECT_EQ(env.link.most(), kLimit);
  EXPECT_EQ(env.rename.most(), kLimit);
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=40 uploaded=0 "
                "flag_changes=40 deleted=0 errors=0"));
  EXPECT_TRUE(RoundTrip());
}

// Every kind of operation in one synchronisation: downloads, local flag
// updates and local deletions in the remote phase, uploads, remote flag
// updates and remote deletions in the local phase.
TEST_F(SyncTest, EveryKindOfOperationAtOnce) {
  std::vector<UID> uids;
  for (int i = 0; i < 60; ++i)
    uids.push_back(Append(Msg(i), i % 2 ? flags::FlagList{kSeen} : flags::FlagList{}));
  ASSERT_THAT(Sync(true, true), IsOk());

  for (int i = 0; i < 40; ++i) Append(Msg(100 + i));            // downloads
  for (int i = 0; i < 20; ++i) Store(uids[i], {kFlagged}, {});  // local flag updates
  for (int i = 20; i < 40; ++i) Expunge(uids[i]);               // local deletions
  for (int i = 0; i < 30; ++i) Put(fmt::format("new/1700000000.up{}", i), Msg(200 + i));  // uploads
  for (int i = 40; i < 50; ++i) {  // remote flag updates
    const std::string f = FileOf(uids[i]);
    Rename(f, f + "D");
  }
  for (int i = 50; i < 60; ++i)
    std::filesystem::remove(Dir() + "/" + FileOf(uids[i]));  // remote deletions
  logs_.Clear();

  ASSERT_THAT(Sync(true, true), IsOk());

  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=40 uploaded=0 "
                "flag_changes=20 deleted=20 errors=0"));
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=0 uploaded=30 "
                "flag_changes=10 deleted=10 errors=0"));
  EXPECT_THAT(Server(), SizeIs(60 - 20 - 10 + 40 + 30));
  EXPECT_TRUE(RoundTrip());
}

// The end of the task's scope (a shutdown, at which the worker also closes
// the connection) stops a scan from queueing more operations: those already
// running end with the closed connection, and the rest of a large folder is
// not read, nor the rest of a large mailbox tried, each to fail in turn,
// before the task can end.
TEST_F(SyncTest, CancellationStopsQueueingOperations) {
  constexpr int kCount = 120;
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "uploads" : "downloads");
    const std::string mb = upload ? "Up" : "Down";
    ASSERT_THAT(other_->CreateMailbox(scope_, mb), IsOk());
    for (int i = 0; i < kCount; ++i) {
      if (upload) {
        Put(fmt::format("cur/1700000000.{}:2,S", i), Msg(i), mb);
      } else {
        Append(Msg(i), {}, mb);
      }
    }
    FaultEnv env;
    const conc::Scope scope = conc::Scope::Background().Child();
    std::once_flag once;
    // At the first file read for an upload, or the first store of a download.
    env.OnCall([&](const FaultEnv::Call& c) {
      if (c.op != (upload ? maildir::Op::kRead : maildir::Op::kLink)) return;
      std::call_once(once, [&] {
        scope.Cancel();
        conn_->Close();
      });
    });
    logs_.Clear();

    Error err = MakeSyncer(mb, &env).Sync(scope, {}, upload, !upload, std::nullopt);

    EXPECT_THAT(err, ErrorIs(conc::ErrCanceled));
    // The 16 running operations, and at most one more: the scan may have
    // looked at the scope just before it ended and then waited in the
    // queueing call for a free slot.
    EXPECT_LE(
        logs_.Count(upload ? "ERR Failed to upload message" : "ERR Failed to download message"),
        kLimit + 1);
    if (upload) {
      EXPECT_LE(env.Count(maildir::Op::kOpen), kLimit + 1);
    }
    conn_ = Connect();
  }
}

// The same limit seen from the server: never more than 16 body fetches wait
// for their replies.
TEST_F(ScriptedTest, NoMoreThanSixteenFetchesAwaitReplies) {
  server_.Locked([](FakeStore& s) {
    for (int i = 1; i <= 40; ++i) s.Add("INBOX", Msg(i));
  });
  Mutex mu;
  std::vector<std::pair<std::string, UID>> held;  // guarded by mu
  std::size_t most = 0;                           // guarded by mu
  server_.SetHook([&](const std::string& tag, const std::string& command, std::string*) {
    if (!command.ends_with("(UID FLAGS BODY.PEEK[])")) return false;
    MutexLock lock(mu);
    held.emplace_back(tag, static_cast<UID>(std::stoul(command.substr(10))));
    most = std::max(most, held.size());
    return true;  // answered when the client has gone quiet
  });
  server_.SetIdle([&] {
    std::string out;
    MutexLock lock(mu);
    for (const auto& [tag, uid] : held) {
      const std::string body =
          server_.Locked([&](FakeStore& s) { return s.Find("INBOX", uid)->body; });
      out += fmt::format("* {} FETCH (UID {} FLAGS () BODY[] {{{}}}\r\n{})\r\n{} OK done\r\n", uid,
                         uid, body.size(), body, tag);
    }
    held.clear();
    return out;
  });

  ASSERT_THAT(Sync(false, true), IsOk());

  MutexLock lock(mu);
  EXPECT_EQ(most, static_cast<std::size_t>(kLimit));
  EXPECT_THAT(Files(), SizeIs(40));
}

}  // namespace
}  // namespace vellmoor::sync::testing
