// Helpers shared by the imap tests: captured log lines, and a connection to
// the scripted server that completes the opening handshake.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/conc/scope.h"
#include "lib/log/log.h"
#include "src/imap/imap.h"
#include "tests/support/fake_imap.h"
#include "tests/support/testing.h"

namespace vellmoor::imap::testing {

using ::vellmoor::testing::LogCapture;

// A client connected to a scripted server that greets with `capabilities`
// and accepts ENABLE QRESYNC; no LOGIN (empty user name).
class FakeServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kCapabilities = "IMAP4rev1 UIDPLUS NOTIFY QRESYNC LITERAL+";

  void Open(std::string capabilities = kCapabilities, Options options = {}) {
    auto connected = std::async(std::launch::async, [&] {
      return Connect(conc::Scope::Background(), server_.Address(), "", "", false, std::nullopt,
                     logs_.logger(), options);
    });
    ASSERT_TRUE(server_.Accept());
    server_.Send("* OK [CAPABILITY " + capabilities + "] ready\r\n");
    std::string tag = Expect("ENABLE QRESYNC");
    server_.Send("* ENABLED QRESYNC\r\n" + tag + " OK enabled\r\n");
    auto result = connected.get();
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    client_ = *result;
  }

  // Reads the next command, checks the text after its tag, returns the tag.
  std::string Expect(std::string_view want) {
    std::string tag, line;
    EXPECT_TRUE(server_.ReadCommand(&tag, &line)) << "waiting for " << want;
    EXPECT_EQ(line.substr(std::min(line.size(), tag.size() + 1)), want);
    return tag;
  }

  // Selects `mailbox` (without QRESYNC), the server answering OK.
  std::shared_ptr<SelectedClient> Select(const std::string& mailbox) {
    auto selected = std::async(
        std::launch::async, [&] { return client_->SelectMailbox(scope_, mailbox, std::nullopt); });
    std::string tag = Expect("SELECT " + mailbox + " (CONDSTORE)");
    server_.Send("* OK [UIDVALIDITY 1] v\r\n" + tag + " OK [READ-WRITE] selected\r\n");
    auto r = selected.get();
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? r->Handle : nullptr;
  }

  conc::Scope scope_ = conc::Scope::Background();
  vellmoor::testing::FakeImapServer server_;
  LogCapture logs_;
  std::shared_ptr<Client> client_;
};

}  // namespace vellmoor::imap::testing
