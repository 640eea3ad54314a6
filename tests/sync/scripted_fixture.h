// The synchroniser against the scripted server (scripted_server.h).
#pragma once

#include <fstream>
#include <future>
#include <iterator>

#include "tests/sync/fixture.h"
#include "tests/sync/scripted_server.h"

namespace vellmoor::sync::testing {

class ScriptedTest : public SyncFixture {
 protected:
  // Starts the server thread before connecting, so the greeting is there to read, and clears the
  // connection's log lines so each test sees only its own.
  void SetUp() override {
    SyncFixture::SetUp();
    server_.Start();
    auto r = imap::Connect(scope_, server_.Address(), "", "", false, std::nullopt, logs_.logger());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    conn_ = *r;
    logs_.Clear();
  }
  void TearDown() override {
    SyncFixture::TearDown();
    if (conn_) conn_->Close();
  }

  using SyncFixture::Sync;
  // Syncs one named mailbox, taking the base defaults for the other arguments; the using line
  // keeps the base overloads callable beside this one.
  Error Sync(bool local, bool remote, const std::string& mailbox) {
    return SyncFixture::Sync(local, remote, {}, std::nullopt, mailbox);
  }

  ScriptedServer server_;
};

}  // namespace vellmoor::sync::testing
