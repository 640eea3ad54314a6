/*
 * Builds test messages and drives a second IMAP connection to a test Dovecot user. Every failed
 * command is recorded as a non-fatal gtest failure, and the call returns an empty or zero result
 * so that the test goes on. All OtherClient methods share one client and one background scope.
 * Store, Expunge and Messages each select their mailbox before acting on it. LocalFiles reads a
 * maildir's cur and new directories straight from disk.
 */
#include "tests/daemon/helpers.h"

#include <dirent.h>

#include <algorithm>
#include <thread>

namespace vellmoor::daemon::testing {

std::string Msg(int i, std::size_t pad) {
  std::string out = "From: a@example.org\r\nSubject: message " + std::to_string(i) +
                    "\r\n\r\nBody of message " + std::to_string(i) + "\r\n";
  // Each padding line holds at most 62 'x' plus CRLF, 64 bytes. For pad 100: a line of 62, then
  // one of 36 (100 - 64), so 102 bytes are added.
  for (std::size_t n = 0; n < pad; n += 64) {
    out += std::string(std::min<std::size_t>(62, pad - n), 'x') + "\r\n";
  }
  return out;
}

OtherClient::OtherClient(const std::string& user, const std::string& address) {
  auto c =
      imap::Connect(scope_, address, user, Dovecot::Password(), false, std::nullopt, log::Logger());
  // The failure is recorded without stopping the test.
  if (!c) ADD_FAILURE() << "connecting another client: " << c.error().Message();
  if (c) client_ = *c;
}

UID OtherClient::Append(const std::string& mailbox, const std::string& body,
                        const flags::FlagList& f) {
  auto uid = client_->AppendMessage(scope_, mailbox, f, body);
  if (!uid) ADD_FAILURE() << "APPEND: " << uid.error().Message();
  // A failed APPEND yields UID 0.
  return uid.value_or(0);
}

void OtherClient::AppendMany(const std::string& mailbox, int first, int n, std::size_t pad) {
  // Eight threads share the work. Thread t appends indices t, t+8, ...; for n = 20, thread 3
  // appends 3, 11 and 19. The server may assign UIDs in any order.
  constexpr int kAtOnce = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kAtOnce; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < n; i += kAtOnce) Append(mailbox, Msg(first + i, pad));
    });
  }
  for (std::thread& t : threads) t.join();
}

void OtherClient::Create(const std::string& mailbox) {
  Error err = client_->CreateMailbox(scope_, mailbox);
  if (err) ADD_FAILURE() << "CREATE: " << err.Message();
}

void OtherClient::Store(const std::string& mailbox, UID uid, const flags::FlagList& add,
                        const flags::FlagList& remove) {
  auto sel = client_->SelectMailbox(scope_, mailbox, std::nullopt);
  if (!sel) {
    ADD_FAILURE() << "SELECT: " << sel.error().Message();
    return;
  }
  Error err = sel->Handle->UpdateFlags(scope_, uid, add, remove);
  if (err) ADD_FAILURE() << "STORE: " << err.Message();
}

void OtherClient::Expunge(const std::string& mailbox, UID uid) {
  auto sel = client_->SelectMailbox(scope_, mailbox, std::nullopt);
  if (!sel) {
    ADD_FAILURE() << "SELECT: " << sel.error().Message();
    return;
  }
  Error err = sel->Handle->DeleteMessage(scope_, uid);
  if (err) ADD_FAILURE() << "EXPUNGE: " << err.Message();
}

std::map<UID, imap::Message> OtherClient::Messages(const std::string& mailbox) {
  auto sel = client_->SelectMailbox(scope_, mailbox, std::nullopt);
  // A mailbox that cannot be selected yields an empty map and no failure.
  if (!sel) return {};
  auto list = sel->Handle->ListMessages(scope_);
  if (!list) ADD_FAILURE() << "FETCH: " << list.error().Message();
  return list.value_or(std::map<UID, imap::Message>{});
}

std::vector<std::string> OtherClient::Mailboxes() {
  auto list = client_->ListMailboxes(scope_, false);
  if (!list) ADD_FAILURE() << "LIST: " << list.error().Message();
  std::vector<std::string> out;
  if (list) {
    for (const imap::ListedMailbox& m : *list) out.push_back(m.Name);
  }
  // Sorted, so tests compare lists independently of the server's order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> LocalFiles(const std::string& root, const std::string& mailbox) {
  std::vector<std::string> out;
  for (const char* sub : {"/cur", "/new"}) {
    DIR* d = ::opendir((root + "/" + mailbox + sub).c_str());
    // A missing cur or new directory adds nothing.
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      // Skips every name beginning with '.', including "." and "..".
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vellmoor::daemon::testing
