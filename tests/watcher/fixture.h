// A Watcher running on its own thread over a temporary tree, with helpers to
// wait for its events. Every test checks that stopping the watcher closes
// every descriptor it opened.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "src/ready/ready.h"
#include "src/watcher/watcher.h"
#include "tests/kqueue/fds.h"
#include "tests/support/testing.h"
#include "tests/watcher/helpers.h"

namespace vellmoor::watcher {

inline void PrintTo(const LocalEvent& ev, std::ostream* os) {
  *os << "{" << ev.Mailbox << " " << ev.AbsPath << "}";
}

using testing::LogCapture;
using testing::OpenDirs;
using testing::OpenFds;
using testing::Received;
using testing::RecvWithin;
using testing::TempDir;
using testing::Touch;

inline LocalEvent Scan(const std::string& mailbox) { return {mailbox, ""}; }

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = OpenFds(); }

  void TearDown() override {
    if (thread_.joinable()) (void)Stop();
    EXPECT_EQ(OpenFds(), fds_before_) << "a descriptor was left open";
  }

  std::string Path(const std::string& rel) const { return root_.Path(rel); }

  // A mailbox directory with cur and new (and tmp).
  void MakeMailbox(const std::string& rel, bool tmp = true) const {
    std::filesystem::create_directories(Path(rel + "/cur"));
    std::filesystem::create_directories(Path(rel + "/new"));
    if (tmp) std::filesystem::create_directories(Path(rel + "/tmp"));
  }

  // Runs a watcher of the temporary tree (or of `root`) on its own thread.
  void Start(Options options = {}, const std::string& root = "") {
    watcher_.emplace(
        New(root.empty() ? root_.path() : root, events_, log_.logger(), std::move(options)));
    group_.Add();
    thread_ = std::jthread([this] { result_ = watcher_->Run(scope_, group_); });
  }

  bool WaitReady() { return !RecvWithin(group_.WaitReady()).timedOut; }

  bool IsReady() const { return conc::TrySelect(conc::OnRecv(group_.WaitReady())) == 0; }

  // Cancels the watcher and waits for Run to return.
  Error Stop() {
    scope_.Cancel();
    thread_.join();
    return result_;
  }

  // The next `n` events.
  std::vector<LocalEvent> Next(int n) {
    std::vector<LocalEvent> got;
    while (static_cast<int>(got.size()) < n) {
      Received<LocalEvent> r = RecvWithin(events_);
      if (!r.value) {
        ADD_FAILURE() << "got only " << ::testing::PrintToString(got);
        break;
      }
      got.push_back(*r.value);
    }
    return got;
  }

  // Events until `want`, which is the last of them; fails the test when it
  // does not come.
  std::vector<LocalEvent> Until(const LocalEvent& want) {
    std::vector<LocalEvent> got;
    for (;;) {
      Received<LocalEvent> r = RecvWithin(events_);
      if (!r.value) {
        ADD_FAILURE() << "no " << ::testing::PrintToString(want) << " after "
                      << ::testing::PrintToString(got);
        return got;
      }
      got.push_back(*r.value);
      if (*r.value == want) return got;
    }
  }

  // The events of everything done since the last call: a file is created in
  // the mailbox "Sentinel" (made before Start), whose event comes after them.
  std::vector<LocalEvent> EventsUntilNow() {
    Touch(Path("Sentinel/new/" + std::to_string(++marks_)));
    std::vector<LocalEvent> got = Until(Scan("Sentinel"));
    if (!got.empty()) got.pop_back();
    return got;
  }

  std::set<int> fds_before_;
  TempDir root_;
  conc::Chan<LocalEvent> events_{100};
  LogCapture log_;
  conc::Scope scope_ = conc::Scope::Background().Child();
  ready::ReadyGroup group_;
  std::optional<Watcher> watcher_;
  std::jthread thread_;
  Error result_;
  int marks_ = 0;
};

}  // namespace vellmoor::watcher
