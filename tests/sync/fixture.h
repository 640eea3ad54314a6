// The synchroniser against a real Dovecot, a real Maildir tree and a real
// status database: one fresh Dovecot user per test, the sync's own connection,
// and a second connection that plays another client (and checks round trips).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/text.h"
#include "lib/conc/scope.h"
#include "lib/log/log.h"
#include "src/imap/imap.h"
#include "src/maildir/maildir.h"
#include "src/status/status.h"
#include "src/sync/sync.h"
#include "src/sync/young.h"
#include "tests/support/dovecot.h"
#include "tests/support/roundtrip.h"
#include "tests/support/testing.h"

namespace vellmoor::sync::testing {

using ::vellmoor::testing::Dovecot;
using ::vellmoor::testing::ErrorIs;
using ::vellmoor::testing::HasMessage;
using ::vellmoor::testing::IsOk;
using ::vellmoor::testing::LogCapture;
using ::vellmoor::testing::TempDir;

// A small message; distinct per `i`.
inline std::string Msg(int i, std::string_view eol = "\r\n") {
  std::string out = "From: a@example.org";
  out += eol;
  out += "Subject: message ";
  out += std::to_string(i);
  out += eol;
  out += eol;
  out += "Body of message ";
  out += std::to_string(i);
  out += eol;
  return out;
}

// Sets the modification time of the file at `path` to `ago` before now: a
// file that a writer is still at (0), or one left alone (kLeftAlone), without
// waiting for it.
inline void Modified(const std::string& path, std::chrono::milliseconds ago) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - ago);
}
inline constexpr std::chrono::milliseconds kLeftAlone = kStill + std::chrono::seconds(1);

// `v` as a log line writes it: quoted when it holds white space, "=" and such.
inline std::string Q(std::string_view v) {
  return log::NeedsQuoting(v) ? text::Quote(v) : std::string(v);
}

// Runs `sql` on the database file through a connection of the test's own.
void ExecSQL(const std::string& db_path, const std::string& sql);

// Runs doveadm against the test Dovecot for `user` (for what IMAP cannot do
// here: deleting a mailbox).
void Doveadm(const std::string& user, const std::vector<std::string>& args);

// What every synchroniser test has: a Maildir root, a status repository, a
// captured log and the sync's connection (made by the subclass).
class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  // Prints the captured log when the test failed.
  void TearDown() override;

  // The folder of `mailbox` under the test's root, its directories created.
  maildir::Maildir Folder(const std::string& mailbox = "INBOX",
                          maildir::Env* env = maildir::Env::Default());

  // The Syncer a task would build for `mailbox`.
  Syncer MakeSyncer(const std::string& mailbox = "INBOX",
                    maildir::Env* env = maildir::Env::Default());

  // One synchronisation of `mailbox` on the sync's connection.
  Error Sync(bool local, bool remote, const std::vector<std::string>& paths = {},
             std::optional<imap::MailboxStatus> remoteStatus = std::nullopt,
             const std::string& mailbox = "INBOX");

  // ---- The local folder ----
  std::string Dir(const std::string& mailbox = "INBOX") const;
  // Writes `content` to <mailbox>/<rel> ("cur/x:2,S") and returns its path.
  std::string Put(const std::string& rel, const std::string& content,
                  const std::string& mailbox = "INBOX");
  // "cur/<name>" and "new/<name>" of every entry, sorted.
  std::vector<std::string> Files(const std::string& mailbox = "INBOX") const;
  // The one file of cur or new whose name has ",U=<uid>:"; "" when none.
  std::string FileOf(UID uid, const std::string& mailbox = "INBOX") const;
  void Rename(const std::string& from_rel, const std::string& to_rel,
              const std::string& mailbox = "INBOX");

  // ---- The status repository ----
  std::map<UID, status::MessageStatus> Rows(const std::string& mailbox = "INBOX");
  std::uint64_t StoredModSeq(const std::string& mailbox = "INBOX");

  conc::Scope scope_ = conc::Scope::Background();
  TempDir root_;
  TempDir state_;
  status::Repository repo_ = status::New("acct", state_.path());
  LogCapture logs_;
  std::shared_ptr<imap::Client> conn_;  // the sync's
};

// Against the shared Dovecot, with a fresh user.
class SyncTest : public SyncFixture {
 protected:
  void SetUp() override;
  // The mail settings of the test's user (Dovecot::NewUser).
  virtual std::vector<std::string> UserSettings() const { return {}; }

  std::shared_ptr<imap::Client> Connect(log::Logger logger = log::Logger());

  // ---- Another client ----
  UID Append(const std::string& body, const flags::FlagList& f = {},
             const std::string& mailbox = "INBOX");
  void Store(UID uid, const flags::FlagList& add, const flags::FlagList& remove,
             const std::string& mailbox = "INBOX");
  void Expunge(UID uid, const std::string& mailbox = "INBOX");
  std::map<UID, imap::Message> Server(const std::string& mailbox = "INBOX");
  imap::SelectResult ServerState(const std::string& mailbox = "INBOX");

  ::testing::AssertionResult RoundTrip(const std::string& mailbox = "INBOX") {
    return ::vellmoor::testing::CheckRoundTrip(*other_, root_.path(), mailbox, repo_);
  }

  std::string user_;
  std::shared_ptr<imap::Client> other_;  // another client's
};

}  // namespace vellmoor::sync::testing
