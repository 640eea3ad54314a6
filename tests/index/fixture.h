// An account on the test Dovecot with a local Maildir root and a state
// directory of its own, and helpers to place messages on both sides and read
// back what the index mode recorded.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "lib/conc/scope.h"
#include "src/config/config.h"
#include "src/imap/imap.h"
#include "src/status/status.h"
#include "tests/support/dovecot.h"
#include "tests/support/testing.h"

namespace vellmoor::index::testing {

using ::vellmoor::testing::Dovecot;
using ::vellmoor::testing::LogCapture;
using ::vellmoor::testing::TempDir;

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dovecot& dovecot = Dovecot::Shared();
    user_ = dovecot.NewUser();
    account_.Name = "acct";
    account_.Server = dovecot.PlainAddress();
    account_.Username = user_;
    account_.PasswordCmd = {"echo", Dovecot::Password()};
    account_.LocalPath = dir_.Path("mail");
    account_.DisableTLS = true;
    account_.StateDir = dir_.Path("state");
    client_ = Connect();
    ASSERT_TRUE(client_);
  }

  void TearDown() override {
    if (client_) client_->Close();
  }

  // A connection of the test's own.
  std::shared_ptr<imap::Client> Connect() {
    auto c = imap::Connect(scope_, account_.Server, user_, Dovecot::Password(), false, std::nullopt,
                           quiet_.logger());
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.value_or(nullptr);
  }

  void Create(const std::string& mailbox) {
    ASSERT_THAT(client_->CreateMailbox(scope_, mailbox), ::vellmoor::testing::IsOk());
  }

  UID Append(const std::string& mailbox, const std::string& message,
             const flags::FlagList& flags = {}) {
    auto uid = client_->AppendMessage(scope_, mailbox, flags, message);
    EXPECT_TRUE(uid.has_value()) << uid.error().Message();
    return uid.value_or(0);
  }

  // Writes a file `name` into `sub` (cur or new) of the mailbox's directory;
  // returns its path.
  std::string Put(const std::string& mailbox, const std::string& sub, const std::string& name,
                  const std::string& content) {
    std::filesystem::path dir = std::filesystem::path(account_.LocalPath) / mailbox / sub;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }

  bool Exists(const std::string& mailbox, const std::string& sub, const std::string& name) const {
    return std::filesystem::exists(std::filesystem::path(account_.LocalPath) / mailbox / sub /
                                   name);
  }

  // A repository of the test's own over the account's database.
  status::Repository OpenRepo() {
    status::Repository repo = status::New(account_.Name, account_.StateDir);
    EXPECT_THAT(repo.Init(), ::vellmoor::testing::IsOk());
    return repo;
  }

  // The recorded rows of `mailbox` by UID.
  std::map<UID, status::MessageStatus> Rows(const std::string& mailbox) {
    status::Repository repo = OpenRepo();
    auto all = repo.GetAllByMailbox(scope_, mailbox);
    EXPECT_TRUE(all.has_value());
    std::map<UID, status::MessageStatus> out;
    if (all.has_value()) {
      for (const auto& [uid, row] : all->by_uid) out[uid] = *row;
    }
    return out;
  }

  std::optional<std::uint32_t> RecordedUIDValidity(const std::string& mailbox) {
    status::Repository repo = OpenRepo();
    auto v = repo.GetUIDValidity(mailbox);
    EXPECT_TRUE(v.has_value());
    return v.value_or(std::nullopt);
  }

  // The server's messages of `mailbox` with their flags, read over a fresh
  // connection so that the test's own selection stays untouched.
  std::map<UID, flags::FlagList> ServerFlags(const std::string& mailbox) {
    std::shared_ptr<imap::Client> c = Connect();
    std::map<UID, flags::FlagList> out;
    if (!c) return out;
    auto sel = c->SelectMailbox(scope_, mailbox, std::nullopt);
    EXPECT_TRUE(sel.has_value());
    if (sel.has_value()) {
      auto listed = sel->Handle->ListMessages(scope_);
      EXPECT_TRUE(listed.has_value());
      if (listed.has_value()) {
        for (const auto& [uid, m] : *listed) out[uid] = m.Flags;
      }
    }
    c->Close();
    return out;
  }

  std::uint32_t ServerUIDValidity(const std::string& mailbox) {
    std::shared_ptr<imap::Client> c = Connect();
    auto sel = c->SelectMailbox(scope_, mailbox, std::nullopt);
    c->Close();
    return sel.has_value() ? sel->Result.UIDValidity : 0;
  }

  // Runs IMAP commands the client layer does not offer (DELETE, say) as the
  // account's user, each after the previous one's tagged OK.
  void Raw(const std::vector<std::string>& commands) {
    ASSERT_THAT(Dovecot::Shared().Commands(user_, commands), ::vellmoor::testing::IsOk());
  }

  conc::Scope scope_ = conc::Scope::Background();
  TempDir dir_;
  LogCapture logs_;
  LogCapture quiet_;  // the test's own connections
  std::string user_;
  config::Account account_;
  std::shared_ptr<imap::Client> client_;
};

}  // namespace vellmoor::index::testing
