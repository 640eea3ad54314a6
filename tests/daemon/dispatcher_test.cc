// The dispatcher: merging of events per mailbox, ignore patterns, the order in
// which mailboxes are handed out, and its loop with workers on the other side
// of its queues.
#include "src/daemon/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/testing.h"

namespace vellmoor::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vellmoor::testing::LogCapture;
using namespace std::chrono_literals;

// Builds a remote event for one mailbox. Leaving the status out gives an event with no mailbox
// status, and the merge cases show that such an event clears a status recorded earlier.
notify::RemoteEvent Remote(std::string mailbox, std::optional<imap::MailboxStatus> status = {}) {
  return {std::move(mailbox), status};
}

// An empty path makes a whole-mailbox event, which is queued as a local scan. A non-empty path is
// a file event for that one file.
watcher::LocalEvent Local(std::string mailbox, std::string path = "") {
  return {std::move(mailbox), std::move(path)};
}

// Puts the patterns into an account's ignore list and compiles them. If a pattern fails to
// compile, EXPECT_TRUE records the failure and an empty Regexes is returned, so the test goes on
// with nothing ignored.
config::Regexes Compile(const std::vector<std::string>& patterns) {
  config::Account a;
  for (const std::string& p : patterns) a.Ignore.push_back({p});
  auto re = a.IgnoreRegexes();
  EXPECT_TRUE(re.has_value());
  return re.value_or(config::Regexes{});
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Every call builds a new dispatcher on the fixture's two channels and log capture. Several
  // dispatchers in one test therefore share the same queues and log.
  Dispatcher Make(const std::vector<std::string>& ignore = {}, DispatcherOptions options = {}) {
    return NewDispatcher(remote_, local_, log_.logger(), Compile(ignore), options);
  }

  // Each channel buffers 100 events, so a test can send events before the loop reads them without
  // blocking.
  conc::Chan<notify::RemoteEvent> remote_{100};
  conc::Chan<watcher::LocalEvent> local_{100};
  LogCapture log_;
};

// One event is a remote event, a whole-mailbox local event, or a file event.
struct Ev {
  // Only a kFile entry uses path, and only a kRemote entry uses status.
  enum Kind { kRemote, kWhole, kFile } kind;
  std::string path;                           // kFile
  std::optional<imap::MailboxStatus> status;  // kRemote
};

TEST_F(DispatcherTest, MergesEventsOfOneMailbox) {
  // A fixed status, used to see whether a merge keeps it or clears it.
  const imap::MailboxStatus st{7, 42};
  const auto file = [](int i) { return Ev{Ev::kFile, "/m/X/cur/" + std::to_string(i), {}}; };
  struct Case {
    std::string name;
    std::vector<Ev> events;
    PendingWork want;
  };
  // Each want is a PendingWork in field order: paths, local scan, remote scan, remote status. For
  // example, "the sixth distinct path squashes" sends six distinct files, one more than a record
  // keeps as paths, so the record becomes {{}, true, false, {}}. Five distinct paths sent twice
  // keep their first order, with the duplicates dropped.
  const std::vector<Case> cases = {
      {"two remote events", {{Ev::kRemote, "", st}, {Ev::kRemote, "", st}}, {{}, false, true, st}},
      {"a later event without status clears it",
       {{Ev::kRemote, "", st}, {Ev::kRemote, "", std::nullopt}},
       {{}, false, true, std::nullopt}},
      {"file events keep their order, duplicates once",
       {file(1), file(2), file(1)},
       {{"/m/X/cur/1", "/m/X/cur/2"}, false, false, {}}},
      {"a whole-mailbox event supersedes paths",
       {file(1), file(2), file(3), {Ev::kWhole, "", {}}},
       {{}, true, false, {}}},
      {"a file event while a local scan is pending is dropped",
       {{Ev::kWhole, "", {}}, file(1)},
       {{}, true, false, {}}},
      {"five distinct paths, each twice, stay paths",
       {file(1), file(2), file(3), file(4), file(5), file(1), file(2), file(3), file(4), file(5)},
       {{"/m/X/cur/1", "/m/X/cur/2", "/m/X/cur/3", "/m/X/cur/4", "/m/X/cur/5"}, false, false, {}}},
      {"the sixth distinct path squashes to a local scan",
       {file(1), file(2), file(3), file(4), file(5), file(6)},
       {{}, true, false, {}}},
      {"remote and local marks are independent",
       {{Ev::kRemote, "", st}, file(1), {Ev::kWhole, "", {}}, {Ev::kRemote, "", std::nullopt}},
       {{}, true, true, std::nullopt}},
  };
  // Each case gets a fresh dispatcher, so records do not carry over from one case to the next.
  for (const Case& c : cases) {
    Dispatcher d = Make();
    for (const Ev& e : c.events) {
      if (e.kind == Ev::kRemote) {
        d.handleRemoteEvent(Remote("X", e.status));
      } else {
        d.handleLocalEvent(Local("X", e.path));
      }
    }
    // Asserting first keeps the next line from dereferencing a null record.
    ASSERT_NE(d.pending("X"), nullptr) << c.name;
    EXPECT_EQ(*d.pending("X"), c.want) << c.name;
  }
}

TEST_F(DispatcherTest, LogsWhatEachMergeDid) {
  Dispatcher d = Make();
  // Three file events bring pendingCount to 3.
  for (int i = 1; i <= 3; ++i) d.handleLocalEvent(Local("X", "/m/X/new/" + std::to_string(i)));
  // The first whole-mailbox event replaces the three queued paths (superseded=3). The second one
  // finds a local scan already pending, and the file event after that is discarded.
  d.handleLocalEvent(Local("X"));
  d.handleLocalEvent(Local("X"));
  d.handleLocalEvent(Local("X", "/m/X/new/9"));
  // The first remote event queues a remote scan. The second finds one already queued.
  d.handleRemoteEvent(Remote("X"));
  d.handleRemoteEvent(Remote("X"));
  EXPECT_TRUE(log_.Has("DBG Queued file sync mailbox=X absPath=/m/X/new/3 pendingCount=3"));
  EXPECT_TRUE(log_.Has("DBG ScanLocal supersedes file syncs mailbox=X superseded=3"));
  EXPECT_TRUE(log_.Has("INF Queued local scan mailbox=X"));
  EXPECT_TRUE(log_.Has("DBG Local scan already pending mailbox=X"));
  EXPECT_TRUE(
      log_.Has("DBG File sync discarded (local scan pending) mailbox=X absPath=/m/X/new/9"));
  EXPECT_TRUE(log_.Has("INF Queued remote scan mailbox=X"));
  EXPECT_TRUE(log_.Has("DBG Remote scan already queued mailbox=X"));

  // This is a second dispatcher on the same log capture. A whole-mailbox event for Y, which had no
  // paths, logs superseded=0.
  Dispatcher e = Make();
  e.handleLocalEvent(Local("Y"));
  EXPECT_TRUE(log_.Has("DBG ScanLocal supersedes file syncs mailbox=Y superseded=0"));
  // The sixth distinct path for Z turns its paths into a local scan and logs count=6.
  for (int i = 1; i <= 6; ++i) e.handleLocalEvent(Local("Z", "/m/Z/cur/" + std::to_string(i)));
  EXPECT_TRUE(log_.Has("DBG Squashing file syncs to local scan mailbox=Z count=6"));
  EXPECT_TRUE(log_.Has("INF Queued local scan (squashed) mailbox=Z"));
}

// Patterns are searched for anywhere in the name and are case-sensitive. "^Trash$" matches only
// Trash itself. "Spam" matches "Archive/Spam/2024" but not "spam".
TEST_F(DispatcherTest, IgnorePatternsMatchAnywhereInTheName) {
  Dispatcher d = Make({"^Trash$", "Spam"});
  struct Case {
    std::string mailbox;
    bool ignored;
  };
  for (const Case& c :
       {Case{"Trash", true}, Case{"Trash/Old", false}, Case{"Old/Trash", false}, Case{"Spam", true},
        Case{"Archive/Spam/2024", true}, Case{"spam", false}, Case{"INBOX", false}}) {
    // Each mailbox gets both kinds of event. An ignored mailbox gets no pending record from
    // either.
    d.handleRemoteEvent(Remote(c.mailbox));
    d.handleLocalEvent(Local(c.mailbox));
    EXPECT_EQ(d.pending(c.mailbox) == nullptr, c.ignored) << c.mailbox;
  }
  EXPECT_TRUE(log_.Has("DBG Ignoring mailbox mailbox=Trash"));
  // Each of the two events for an ignored mailbox is logged separately.
  EXPECT_EQ(log_.Count("Ignoring mailbox mailbox=Trash"), 2);  // once per event
  EXPECT_EQ(log_.Count("Ignoring mailbox mailbox=Archive/Spam/2024"), 2);
  EXPECT_EQ(log_.Count("Ignoring mailbox mailbox=INBOX"), 0);
}

TEST_F(DispatcherTest, HandsOutTheLongestWaitingMailboxFirst) {
  Dispatcher d = Make();
  // Enough names that a hash table's order would not pass for arrival order.
  std::vector<std::string> names;
  // Because 17 and 40 share no factor, this yields each of box0 to box39 exactly once in a
  // scrambled order: box0, box17, box34, box11, and so on.
  for (int i = 0; i < 40; ++i) names.push_back("box" + std::to_string((i * 17) % 40));
  for (const std::string& n : names) d.handleRemoteEvent(Remote(n));
  // A later event for an early mailbox keeps its place.
  d.handleLocalEvent(Local(names[0]));
  std::vector<std::string> out;
  while (auto t = d.getNextDispatchableTask()) out.push_back(t->Mailbox);
  EXPECT_EQ(out, names);
}

// Trace: Busy is handed out first. The event it gets while active starts a new record behind
// Quiet1 and Quiet2. The event it gets in later rounds merges into that record without moving it,
// so Busy does not come round again within three rounds.
TEST_F(DispatcherTest, AMailboxWithConstantEventsCannotStarveTheOthers) {
  Dispatcher d = Make();
  d.handleRemoteEvent(Remote("Busy"));
  d.handleRemoteEvent(Remote("Quiet1"));
  d.handleRemoteEvent(Remote("Quiet2"));
  std::vector<std::string> order;
  for (int round = 0; round < 3; ++round) {
    auto t = d.getNextDispatchableTask();
    ASSERT_TRUE(t);
    order.push_back(t->Mailbox);
    d.markActive(t->Mailbox);
    // Busy changes again while its task runs, and again after.
    d.handleRemoteEvent(Remote("Busy"));
    d.markIdle(t->Mailbox);
  }
  EXPECT_THAT(order, ElementsAre("Busy", "Quiet1", "Quiet2"));
}

// Trace: A is active when its local event arrives, so the new record waits. B is handed out and
// marked active. With both mailboxes active, nothing can be handed out. B returns with no record.
// Once A returns, its new record is handed out: a local scan only, because the first task already
// took the remote scan.
TEST_F(DispatcherTest, SkipsActiveMailboxesAndNeverBuildsTwoTasksForOne) {
  Dispatcher d = Make();
  d.handleRemoteEvent(Remote("A"));
  auto a = d.getNextDispatchableTask();
  ASSERT_TRUE(a);
  d.markActive("A");
  d.handleLocalEvent(Local("A"));  // a new record while A runs
  d.handleRemoteEvent(Remote("B"));
  auto b = d.getNextDispatchableTask();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Mailbox, "B");
  d.markActive("B");
  EXPECT_FALSE(d.getNextDispatchableTask());  // A's new record waits for A
  d.markIdle("B");
  EXPECT_FALSE(d.getNextDispatchableTask());  // nothing new for B
  EXPECT_TRUE(log_.Has("DBG Mailbox idle mailbox=B"));
  d.markIdle("A");
  auto again = d.getNextDispatchableTask();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Mailbox, "A");
  EXPECT_TRUE(again->ScanLocal);
  EXPECT_FALSE(again->ScanRemote);
  EXPECT_EQ(d.pending("A"), nullptr);
}

// The worker queue is unbuffered, so a task changes hands only when a worker receives it. Each
// task's completion queue holds kCompletionQueueCapacity, which is 4.
TEST_F(DispatcherTest, QueuesHaveTheirCapacities) {
  Dispatcher d = Make();
  d.handleRemoteEvent(Remote("A"));
  auto t = d.getNextDispatchableTask();
  ASSERT_TRUE(t);
  EXPECT_EQ(d.WorkerQueue().Cap(), 0u);
  EXPECT_EQ(t->Done.Cap(), kCompletionQueueCapacity);
  EXPECT_EQ(kCompletionQueueCapacity, 4u);
}

// ---- Work delayed: retries of failed work, and looks again later ----

PendingWork Work(std::vector<std::string> paths, bool local, bool remote) {
  // Work without a remote status.
  return {std::move(paths), local, remote, std::nullopt};
}

// A completion for the mailbox that carries failed work and no time for a look again.
Completion Failed(const std::string& mailbox, PendingWork work) {
  return {mailbox, std::move(work), std::nullopt};
}

TEST_F(DispatcherTest, FailedWorkWaitsForARetryDelayThatGrowsUntilASuccess) {
  Dispatcher d = Make();
  const auto t0 = conc::Clock::now();
  // Reports a failure at `at` and returns how long the retry waits. The result is -1 if no delayed
  // record was made.
  auto fail = [&](conc::Clock::time_point at) {
    d.handleCompletion(Failed("X", Work({}, false, true)), at);
    const auto* later = d.delayed("X");
    return later == nullptr ? conc::Duration(-1) : later->due - at;
  };
  // Each retry fails again: 1 s doubling, then 5 min for ever.
  std::vector<conc::Duration> delays;
  auto at = t0;
  // Eleven failures in a row: 1 s doubling up to 256 s, then 300 s, because 512 s is above the cap
  // and the cap holds from then on.
  for (int i = 0; i < 11; ++i) {
    delays.push_back(fail(at));
    EXPECT_EQ(d.pending("X"), nullptr);
    // One millisecond before the due time nothing is released. At the due time, the failed work
    // becomes pending and its delayed record is removed.
    d.releaseDue(at + delays.back() - 1ms);
    EXPECT_EQ(d.pending("X"), nullptr);  // not due yet
    at += delays.back();
    d.releaseDue(at);
    ASSERT_NE(d.pending("X"), nullptr);
    EXPECT_EQ(*d.pending("X"), Work({}, false, true));
    EXPECT_EQ(d.delayed("X"), nullptr);
    // Handing the task out clears the pending record, so the next round starts without one.
    ASSERT_TRUE(d.getNextDispatchableTask());
  }
  using std::chrono::seconds;
  EXPECT_THAT(delays,
              ElementsAre(seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                          seconds(64), seconds(128), seconds(256), seconds(300), seconds(300)));
  // The third failure in a row waits 4 s.
  EXPECT_TRUE(
      log_.Has("INF Scheduled retry of failed work mailbox=X delay=4s absPaths=[] "
               "scanLocal=false scanRemote=true"));
  EXPECT_TRUE(
      log_.Has("INF Queued delayed work mailbox=X absPaths=[] scanLocal=false scanRemote=true"));

  // A task without failure: the next failure waits 1 s again.
  d.handleCompletion({"X", std::nullopt, std::nullopt}, at);
  // A completion without failed work resets the growth, so the next failure waits 1 s again.
  EXPECT_TRUE(log_.Has("DBG Retry delay reset after a task without failure mailbox=X"));
  EXPECT_EQ(fail(at), seconds(1));
}

TEST_F(DispatcherTest, DelayedWorkMergesIntoOneRecordAndThenAsEventsDo) {
  const imap::MailboxStatus st{7, 42};
  const auto t0 = conc::Clock::now();
  struct Case {
    std::string name;
    std::vector<Completion> completions;  // reported at t0, in this order
    std::vector<Ev> events;               // pending when the work falls due
    conc::Duration due;                   // of the one delayed record
    PendingWork want;                     // pending once it fell due
  };
  // Traces: the retry's remote scan has no status, so merging it clears st. The look again at 300
  // ms and the retry due at 1 s share one record with the earlier due time; its local scan
  // replaces path a. Pending b and c come first, and the failed a is appended while b is kept
  // once. A failed local scan replaces pending c but leaves the pending remote scan and its
  // status.
  const std::vector<Case> cases = {
      {"a retry's remote scan selects afresh",
       {Failed("X", Work({}, false, true))},
       {{Ev::kRemote, "", st}},
       1s,
       Work({}, false, true)},
      {"a look again, then a retry: one record, the earlier due time",
       {{"X", std::nullopt, t0 + 300ms}, Failed("X", Work({"/m/X/new/a"}, false, true))},
       {},
       300ms,
       Work({}, true, true)},
      {"failed paths join pending ones",
       {Failed("X", Work({"/m/X/new/a", "/m/X/new/b"}, false, false))},
       {{Ev::kFile, "/m/X/new/b", {}}, {Ev::kFile, "/m/X/new/c", {}}},
       1s,
       Work({"/m/X/new/b", "/m/X/new/c", "/m/X/new/a"}, false, false)},
      {"a failed local scan supersedes pending paths",
       {Failed("X", Work({}, true, false))},
       {{Ev::kFile, "/m/X/new/c", {}}, {Ev::kRemote, "", st}},
       1s,
       {{}, true, true, st}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d = Make();
    // All completions are reported at t0, so every due time is measured from t0.
    for (const Completion& done : c.completions) d.handleCompletion(done, t0);
    ASSERT_NE(d.delayed("X"), nullptr);
    EXPECT_EQ(d.delayed("X")->due, t0 + c.due);
    // nextDue is the earliest due time among the delayed records.
    EXPECT_EQ(d.nextDue(), t0 + c.due);
    for (const Ev& e : c.events) {
      if (e.kind == Ev::kRemote) {
        d.handleRemoteEvent(Remote("X", e.status));
      } else {
        d.handleLocalEvent(Local("X", e.path));
      }
    }
    d.releaseDue(t0 + c.due);
    ASSERT_NE(d.pending("X"), nullptr);
    EXPECT_EQ(*d.pending("X"), c.want);
    EXPECT_EQ(d.delayed("X"), nullptr);
    // With no delayed record left, nextDue is empty.
    EXPECT_EQ(d.nextDue(), std::nullopt);
  }
}

TEST_F(DispatcherTest, DelayedWorkRidesAlongInAnEarlierTask) {
  Dispatcher d = Make();
  const auto t0 = conc::Clock::now();
  // X's retry is due in 1 s and Y's look again in 1 h. Both get a pending record from an event
  // before either is due.
  d.handleCompletion(Failed("X", Work({}, false, true)), t0);
  d.handleCompletion({"Y", std::nullopt, t0 + 1h}, t0);
  d.handleLocalEvent(Local("X", "/m/X/cur/a"));
  d.handleRemoteEvent(Remote("Y", imap::MailboxStatus{1, 2}));

  auto x = d.getNextDispatchableTask();
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Mailbox, "X");
  // The task for X carries the event's path together with the delayed remote scan. Y's task
  // combines the look again's local scan with the remote event's scan and status.
  EXPECT_THAT(x->AbsPaths, ElementsAre("/m/X/cur/a"));
  EXPECT_TRUE(x->ScanRemote);
  EXPECT_FALSE(x->ScanLocal);
  auto y = d.getNextDispatchableTask();
  ASSERT_TRUE(y);
  EXPECT_TRUE(y->ScanLocal);
  EXPECT_TRUE(y->ScanRemote);
  EXPECT_EQ(y->RemoteStatus, (imap::MailboxStatus{1, 2}));
  // Nothing is left to fall due later.
  EXPECT_EQ(d.delayed("X"), nullptr);
  EXPECT_EQ(d.delayed("Y"), nullptr);
  EXPECT_EQ(d.nextDue(), std::nullopt);
  // Both delayed records went with the tasks, so releasing well past both due times hands out
  // nothing.
  d.releaseDue(t0 + 2h);
  EXPECT_FALSE(d.getNextDispatchableTask());
  EXPECT_TRUE(log_.Has("DBG Delayed work joins the task mailbox=X"));
}

TEST_F(DispatcherTest, AMailboxListedAsUnselectableIsNotRetried) {
  Dispatcher d = Make();
  const auto t0 = conc::Clock::now();
  // The third field of the event marks the mailbox as not selectable. A failure for such a mailbox
  // gets no delayed record.
  d.handleRemoteEvent({"Parent", std::nullopt, /*Selectable=*/false});
  d.handleCompletion(Failed("Parent", Work({}, true, true)), t0);
  EXPECT_EQ(d.delayed("Parent"), nullptr);
  EXPECT_TRUE(
      log_.Has("INF Not retrying a mailbox the server lists as unselectable mailbox=Parent"));
  // Its later listing counts: selectable again, it is retried again.
  d.handleRemoteEvent({"Parent", imap::MailboxStatus{1, 2}, true});
  d.handleCompletion(Failed("Parent", Work({}, true, true)), t0);
  EXPECT_NE(d.delayed("Parent"), nullptr);
}

// A look again is a local scan, and a remote one as well when the worker
// asked for it.
TEST_F(DispatcherTest, LookAgainAtQueuesALocalScanThen) {
  // X asks only for a look again. Y's fourth field also asks for a remote scan. The look again for
  // the ignored mailbox never becomes pending.
  Dispatcher d = Make({"^Ignored$"});
  const auto t0 = conc::Clock::now();
  d.handleCompletion({"X", std::nullopt, t0 + 2s}, t0);
  d.handleCompletion({"Y", std::nullopt, t0 + 2s, true}, t0);
  d.handleCompletion({"Ignored", std::nullopt, t0 + 2s}, t0);
  // At 1 s the 2 s looks are not yet due.
  d.releaseDue(t0 + 1s);
  EXPECT_EQ(d.pending("X"), nullptr);
  d.releaseDue(t0 + 2s);
  ASSERT_NE(d.pending("X"), nullptr);
  EXPECT_EQ(*d.pending("X"), Work({}, true, false));
  ASSERT_NE(d.pending("Y"), nullptr);
  EXPECT_EQ(*d.pending("Y"), Work({}, true, true));
  EXPECT_EQ(d.pending("Ignored"), nullptr);
  EXPECT_TRUE(log_.Has("DBG Scheduled another local scan mailbox=X delay=2s scanRemote=false"));
  EXPECT_TRUE(log_.Has("DBG Scheduled another local scan mailbox=Y delay=2s scanRemote=true"));
}

// ---- The loop, with workers on the other side of its queues ----

class RunningDispatcherTest : public DispatcherTest {
 protected:
  void Start(const std::vector<std::string>& ignore = {}, DispatcherOptions options = {}) {
    // The dispatcher is built here, not in the fixture, because its options differ per test.
    // result_ is written by the loop's thread and read only after the join.
    d_.emplace(Make(ignore, options));
    thread_ = std::thread([this] { result_ = d_->Run(scope_); });
  }
  void TearDown() override {
    // Cancelling the scope ends Run. Some tests join the thread themselves, hence the joinable
    // check.
    scope_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  // The next task, waiting at most 10 s.
  std::optional<WorkerTask> Take() {
    std::optional<WorkerTask> t;
    // Waits for whichever comes first, a task or a 10 s timer. On timeout, t stays empty.
    conc::Select(conc::OnRecv(d_->WorkerQueue(), [&](std::optional<WorkerTask> v) { t = v; }),
                 conc::OnRecv(conc::After(std::chrono::seconds(10))));
    return t;
  }
  // Waits until the log has `line`, at most 10 s.
  bool WaitLog(const std::string& line) {
    // 1000 polls, 10 ms apart, make up the 10 s limit.
    for (int i = 0; i < 1000; ++i) {
      if (log_.Has(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // This is a child scope, so cancelling it, in TearDown or in a test, stops only this
  // dispatcher's loop.
  conc::Scope scope_ = conc::Scope::Background().Child();
  std::optional<Dispatcher> d_;
  std::thread thread_;
  Error result_;
};

TEST_F(RunningDispatcherTest, HoldsOneTaskAndMergesLaterEventsUntilTheMailboxReturns) {
  Start();
  // The first event becomes the held task at once. The events after it form a new pending record
  // for X.
  remote_.Send(Remote("X", imap::MailboxStatus{1, 5}));
  // The first event became the held task at once; what follows goes into a
  // new record that waits until a worker has taken X and returned it.
  ASSERT_TRUE(WaitLog("INF Queued remote scan mailbox=X"));
  local_.Send(Local("X", "/m/X/cur/a"));
  remote_.Send(Remote("X"));
  // Waiting for this line makes sure both later events were merged before the first task is taken.
  ASSERT_TRUE(WaitLog("DBG Queued file sync mailbox=X absPath=/m/X/cur/a pendingCount=1"));
  auto first = Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Mailbox, "X");
  EXPECT_TRUE(first->ScanRemote);
  EXPECT_THAT(first->AbsPaths, IsEmpty());
  EXPECT_EQ(first->RemoteStatus, (imap::MailboxStatus{1, 5}));
  ASSERT_TRUE(WaitLog("DBG Dispatched task mailbox=X absPaths=[] scanLocal=false scanRemote=true"));

  // While X is active nothing more is handed out for it.
  std::optional<WorkerTask> none;
  // A 200 ms window in which X, still active, must get no second task.
  conc::Select(conc::OnRecv(d_->WorkerQueue(), [&](std::optional<WorkerTask> v) { none = v; }),
               conc::OnRecv(conc::After(std::chrono::milliseconds(200))));
  EXPECT_FALSE(none);

  // Returning X without failure lets its merged record go out. That record has the path and a
  // remote scan, but no status, because the later remote event carried none.
  first->Done.Send({"X", std::nullopt, std::nullopt});
  auto second = Take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Mailbox, "X");
  EXPECT_THAT(second->AbsPaths, ElementsAre("/m/X/cur/a"));
  EXPECT_TRUE(second->ScanRemote);
  EXPECT_FALSE(second->RemoteStatus);
}

// No event comes: the failed work, and a local scan asked for, are handed out
// when they fall due; an earlier due time arriving later is kept all the same.
TEST_F(RunningDispatcherTest, HandsOutDelayedWorkWhenItFallsDue) {
  DispatcherOptions options;
  // With a 20 ms unit, the first retry waits 20 ms instead of 1 s.
  options.retryUnit = 20ms;
  Start({}, options);
  remote_.Send(Remote("X", imap::MailboxStatus{1, 5}));
  auto first = Take();
  ASSERT_TRUE(first);
  first->Done.Send(Failed("X", Work({}, false, true)));
  auto retry = Take();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->Mailbox, "X");
  EXPECT_TRUE(retry->ScanRemote);
  EXPECT_FALSE(retry->RemoteStatus);
  EXPECT_TRUE(
      log_.Has("INF Scheduled retry of failed work mailbox=X delay=20ms absPaths=[] "
               "scanLocal=false scanRemote=true"));

  const auto now = conc::Clock::now();
  // X asks for a look again in 1 h. Y, taken afterwards, asks for one in 50 ms, so the loop must
  // wake for Y's due time even though it arrived later than X's.
  retry->Done.Send({"X", std::nullopt, now + 1h});
  remote_.Send(Remote("Y"));
  auto y = Take();
  ASSERT_TRUE(y);
  y->Done.Send({"Y", std::nullopt, now + 50ms});
  auto look = Take();
  ASSERT_TRUE(look);
  EXPECT_EQ(look->Mailbox, "Y");
  EXPECT_TRUE(look->ScanLocal);
  EXPECT_FALSE(look->ScanRemote);
}

TEST_F(RunningDispatcherTest, ClosesTheWorkerQueueWhenTheScopeEnds) {
  Start();
  // The held task is never received by any worker.
  remote_.Send(Remote("X"));  // held, never taken
  ASSERT_TRUE(WaitLog("INF Queued remote scan mailbox=X"));
  scope_.Cancel();
  thread_.join();
  EXPECT_EQ(result_.Message(), "context canceled");
  // Once the loop stops, Recv on the worker queue returns empty at once.
  EXPECT_EQ(d_->WorkerQueue().Recv(), std::nullopt);  // closed, the held task dropped
  EXPECT_TRUE(log_.Has("INF Dispatcher starting"));
  EXPECT_TRUE(log_.Has("INF Dispatcher stopped"));
}

// Workers that take tasks concurrently and record every overlap of two tasks
// for one mailbox; events for few mailboxes keep coming meanwhile.
TEST_F(RunningDispatcherTest, NeverTwoTasksForOneMailboxUnderLoad) {
  Start({"^Ignored$"});
  std::mutex mu;
  std::set<std::string> running;
  std::atomic<int> overlaps{0}, tasks{0};
  std::map<std::string, int> handled;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (auto t = d_->WorkerQueue().Recv()) {
        {
          std::lock_guard lock(mu);
          // If the insert fails, another worker already holds a task for the same mailbox.
          if (!running.insert(t->Mailbox).second) ++overlaps;
          ++handled[t->Mailbox];
        }
        ++tasks;
        // The sleep keeps each task running long enough for an overlap to show.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        {
          std::lock_guard lock(mu);
          running.erase(t->Mailbox);
        }
        // The mailbox leaves `running` before Done is sent. Otherwise the next task for it could
        // be handed out while it still appears to be running, and a false overlap would be
        // counted.
        t->Done.Send({t->Mailbox, std::nullopt, std::nullopt});
      }
    });
  }
  const std::vector<std::string> boxes = {"A", "B", "C", "Ignored"};
  std::thread producer([&] {
    // 2000 events go round-robin over four mailboxes. Every third one is a remote event; the rest
    // are file events over 11 paths per mailbox, more than a record keeps as paths.
    for (int i = 0; i < 2000; ++i) {
      const std::string& box = boxes[i % boxes.size()];
      if (i % 3 == 0) {
        remote_.Send(Remote(box));
      } else {
        local_.Send(Local(box, "/m/" + box + "/cur/" + std::to_string(i % 11)));
      }
    }
  });
  producer.join();
  // A final remote event. Its idle line shows that the loop handled it and that a worker returned
  // it.
  remote_.Send(Remote("End"));
  ASSERT_TRUE(WaitLog("DBG Mailbox idle mailbox=End"));
  // Cancelling closes the worker queue, so each worker's Recv loop ends and the joins below
  // return.
  scope_.Cancel();
  thread_.join();
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(tasks.load(), 0);
  // The ignored mailbox never reaches a worker.
  EXPECT_EQ(handled.count("Ignored"), 0u);
}

}  // namespace
}  // namespace vellmoor::daemon
