// What the daemon's tests share: another client of a test Dovecot user, small
// distinct messages and the files of a local folder.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/conc/scope.h"
#include "src/flags/flags.h"
#include "src/imap/imap.h"
#include "tests/support/dovecot.h"
#include "tests/support/files.h"
#include "tests/support/testing.h"

namespace vellmoor::daemon::testing {

using ::vellmoor::testing::Dovecot;
using ::vellmoor::testing::Eventually;
using ::vellmoor::testing::WriteFile;

// A small message, distinct per `i`; `pad` bytes of body make it larger.
std::string Msg(int i, std::size_t pad = 0);

// Another client of a Dovecot user: what a mail reader elsewhere does.
class OtherClient {
 public:
  explicit OtherClient(const std::string& user,
                       const std::string& address = Dovecot::Shared().PlainAddress());

  UID Append(const std::string& mailbox, const std::string& body, const flags::FlagList& f = {});
  // Appends `n` messages Msg(first) ... Msg(first + n - 1), several at once.
  void AppendMany(const std::string& mailbox, int first, int n, std::size_t pad = 0);
  void Create(const std::string& mailbox);
  void Store(const std::string& mailbox, UID uid, const flags::FlagList& add,
             const flags::FlagList& remove);
  void Expunge(const std::string& mailbox, UID uid);
  // Every message of `mailbox` (none when it does not exist).
  std::map<UID, imap::Message> Messages(const std::string& mailbox);
  std::vector<std::string> Mailboxes();
  imap::Client& client() { return *client_; }

 private:
  std::shared_ptr<imap::Client> client_;
  conc::Scope scope_ = conc::Scope::Background();
};

// The bare names of the files in cur and new of <root>/<mailbox>, sorted.
std::vector<std::string> LocalFiles(const std::string& root, const std::string& mailbox);

}  // namespace vellmoor::daemon::testing
