// Sixteen operations in flight on one connection, each getting its own reply.
#include <thread>

#include "tests/imap/fixture.h"
#include "tests/support/dovecot.h"

namespace vellmoor::imap::testing {
namespace {

using vellmoor::testing::Dovecot;

// A plain connection to the shared Dovecot as a fresh user; null (with a test
// failure) when connecting fails.
std::shared_ptr<Client> ConnectNewUser(const conc::Scope& scope, LogCapture& logs) {
  // Each call logs in as a new user, so the test starts from an empty INBOX; the final count in
  // the first test depends on it.
  auto connected = Connect(scope, Dovecot::Shared().PlainAddress(), Dovecot::Shared().NewUser(),
                           Dovecot::Password(), false, std::nullopt, logs.logger());
  if (!connected) {
    ADD_FAILURE() << connected.error().Message();
    return nullptr;
  }
  return *connected;
}

// Message i: small ones go as non-synchronising literals, larger ones make the
// append hold the command stream until the server invites the literal.
std::string Body(int round, int i) {
  std::string text = fmt::format("Subject: r{} m{}\r\n\r\n", round, i);
  // Every fourth message is large, e.g. i=4 gives 9000+148=9148 bytes, while i=1 gives 113. The
  // padding loop stops at the first line reaching the size, so a body can overshoot by part of a
  // line.
  std::size_t size = (i % 4 == 0) ? 9000 + 37 * i : 100 + 13 * i;
  while (text.size() < size) text += fmt::format("round {} message {} line\r\n", round, i);
  return text;
}

// Sixteen messages are preloaded, then three rounds each run sixteen threads that fetch, append
// and change flags at once on the same connection.
TEST(ImapConcurrencyTest, SixteenOperationsInFlightOnOneConnection) {
  conc::Scope scope = conc::Scope::Background();
  LogCapture logs;
  std::shared_ptr<Client> client = ConnectNewUser(scope, logs);
  ASSERT_NE(client, nullptr);

  std::map<UID, std::string> bodies;
  for (int i = 0; i < 16; ++i) {
    auto uid = client->AppendMessage(scope, "INBOX", {}, Body(0, i));
    ASSERT_TRUE(uid.has_value());
    // Body is deterministic, so regenerating it stores exactly the appended text.
    bodies[*uid] = Body(0, i);
  }
  auto selected = client->SelectMailbox(scope, "INBOX", std::nullopt);
  ASSERT_TRUE(selected.has_value());
  std::shared_ptr<SelectedClient> inbox = selected->Handle;
  std::vector<UID> existing;
  // std::map iterates in ascending UID order, so thread i works on the i-th smallest preloaded
  // UID.
  for (const auto& [uid, body] : bodies) existing.push_back(uid);

  for (int round = 1; round <= 3; ++round) {
    Mutex mu;
    std::vector<std::string> failures;
    std::map<UID, std::string> appended;
    // Threads only collect failures, under mu; they are asserted once all threads have joined.
    auto fail = [&](std::string what) {
      MutexLock lk(mu);
      failures.push_back(std::move(what));
    };
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        UID uid = existing[static_cast<std::size_t>(i)];
        // i%4 gives four threads of each kind: 0 and 1 fetch, 2 appends, 3 changes a flag and
        // reads it back.
        switch (i % 4) {
          case 0:
          case 1: {
            auto m = inbox->FetchMessage(scope, uid);
            if (!m.has_value()) return fail(m.error().Message());
            // bodies is only read during a round, so threads use it without the lock.
            if (m->UID != uid || m->Body != bodies.at(uid)) {
              fail(fmt::format("fetch of {} got message {}", uid, m->UID));
            }
            break;
          }
          case 2: {
            auto r = client->AppendMessage(scope, "INBOX", {"\\Seen"}, Body(round, i));
            if (!r.has_value()) return fail(r.error().Message());
            MutexLock lk(mu);
            appended[*r] = Body(round, i);
            break;
          }
          case 3: {
            // Odd rounds add \Flagged, even rounds \Answered.
            flags::FlagList add = {round % 2 ? "\\Flagged" : "\\Answered"};
            if (Error err = inbox->UpdateFlags(scope, uid, add, {})) return fail(err.Message());
            auto m = inbox->FetchMessage(scope, uid);
            if (!m.has_value()) return fail(m.error().Message());
            if (m->Body != bodies.at(uid) ||
                std::find(m->Flags.begin(), m->Flags.end(), add[0]) == m->Flags.end()) {
              fail(fmt::format("message {} after the flag change is wrong", uid));
            }
            break;
          }
        }
      });
    }
    // Joining before reading failures and appended ensures every thread has finished writing them.
    for (std::jthread& t : threads) t.join();
    EXPECT_THAT(failures, ::testing::IsEmpty()) << "round " << round;
    // Appends come from i = 2, 6, 10 and 14, so four per round.
    ASSERT_EQ(appended.size(), 4u);
    for (const auto& [uid, body] : appended) {
      auto m = inbox->FetchMessage(scope, uid);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->Body, body);
      // Appends carry only \Seen, and no thread touches the new messages, so that is their whole
      // flag set.
      EXPECT_THAT(m->Flags, ::testing::ElementsAre("\\Seen"));
    }
  }
  auto all = inbox->ListMessages(scope);
  ASSERT_TRUE(all.has_value());
  // 16 preloaded plus 4 appended in each of 3 rounds gives 28.
  EXPECT_EQ(all->size(), 16u + 3 * 4);
}

// A server may run alike commands at once and answer them in any order: each
// fetch still gets exactly its message.
TEST(ImapConcurrencyTest, AlikeFetchesInFlightEachGetTheMessage) {
  conc::Scope scope = conc::Scope::Background();
  LogCapture logs;
  std::shared_ptr<Client> client = ConnectNewUser(scope, logs);
  ASSERT_NE(client, nullptr);
  auto uid = client->AppendMessage(scope, "INBOX", {}, Body(0, 1));
  ASSERT_TRUE(uid.has_value());
  auto selected = client->SelectMailbox(scope, "INBOX", std::nullopt);
  ASSERT_TRUE(selected.has_value());
  std::shared_ptr<SelectedClient> inbox = selected->Handle;
  for (int round = 0; round < 5; ++round) {
    Mutex mu;
    std::vector<std::string> failures;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      // All sixteen threads fetch the same UID, so replies can only be told apart by the command
      // they answer.
      threads.emplace_back([&] {
        auto m = inbox->FetchMessage(scope, *uid);
        // The body must equal Body(0, 1), the text appended above.
        if (m.has_value() && m->Body == Body(0, 1)) return;
        MutexLock lk(mu);
        failures.push_back(m.has_value() ? "wrong body" : m.error().Message());
      });
    }
    for (std::jthread& t : threads) t.join();
    EXPECT_THAT(failures, ::testing::IsEmpty()) << "round " << round;
  }
}

}  // namespace
}  // namespace vellmoor::imap::testing
