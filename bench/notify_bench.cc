// Remote latency of the NOTIFY listener: the time from another client's
// APPEND on the test Dovecot to the RemoteEvent on the queue, and the
// listener's own share of it (from a STATUS notification written by a
// scripted server to the RemoteEvent on the queue).
//
//   notify_bench [changes]   (default 200)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "lib/conc/timer.h"
#include "src/notify/notify.h"
#include "src/ready/ready.h"
#include "tests/support/dovecot.h"
#include "tests/support/fake_imap.h"

namespace vellmoor::notify {
namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "notify_bench: {}\n", what);
  std::exit(1);
}

// The listener on a thread of its own until the object goes.
class Running {
 public:
  explicit Running(config::Account account)
      : listener_(NewListener(std::move(account), log::Logger())) {
    group_->Add();
    thread_ = std::jthread([this] { (void)listener_.Run(scope_, queue, *group_); });
  }
  ~Running() { scope_.Cancel(); }

  // Waits for an event for `mailbox` (others are passed over); false after
  // 30 s without one.
  bool WaitFor(const std::string& mailbox) {
    auto deadline = conc::After(30s);
    while (true) {
      std::optional<RemoteEvent> e;
      if (conc::Select(conc::OnRecv(queue, [&](auto v) { e = std::move(v); }),
                       conc::OnRecv(deadline)) == 1) {
        return false;
      }
      if (e && e->Mailbox == mailbox) return true;
    }
  }

  // Drops what is queued; returns how many events that was.
  int Drain() {
    int n = 0;
    while (queue.TryRecv()) ++n;
    return n;
  }

  conc::Chan<RemoteEvent> queue{100};

 private:
  conc::Scope scope_ = conc::Scope::Background().Child();
  std::shared_ptr<ready::ReadyGroup> group_ = ready::NewReadyGroup();
  Listener listener_;
  std::jthread thread_;
};

void Report(const std::string& what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(ms.size()) + 0.999999);
    return ms[std::min(ms.size(), std::max<std::size_t>(i, 1)) - 1];
  };
  fmt::print("{}, {} samples: p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n", what, ms.size(),
             at(0.50), at(0.99), ms.back());
}

void EndToEnd(int changes) {
  testing::Dovecot& dovecot = testing::Dovecot::Shared();
  config::Account account;
  account.Name = "bench";
  account.Server = dovecot.PlainAddress();
  account.Username = dovecot.NewUser();
  account.Password = testing::Dovecot::Password();
  account.DisableTLS = true;
  const conc::Scope scope = conc::Scope::Background();
  auto other = imap::Connect(scope, account.Server, account.Username, account.Password, false,
                             std::nullopt, log::Logger());
  if (!other) Die(other.error().Message());
  // The changes go round several mailboxes, so that a late second
  // notification of one change cannot pass for the next change's.
  constexpr int kMailboxes = 8;
  for (int m = 0; m < kMailboxes; ++m) {
    if (Error err = (*other)->CreateMailbox(scope, fmt::format("Bench{}", m))) Die(err.Message());
  }

  Running run(account);
  if (!run.WaitFor(fmt::format("Bench{}", kMailboxes - 1))) Die("no initial listing");
  std::vector<double> ms, append_ms;
  int extra = 0;
  for (int i = 0; i < changes; ++i) {
    extra += run.Drain();
    const std::string mailbox = fmt::format("Bench{}", i % kMailboxes);
    const auto start = conc::Clock::now();
    auto uid = (*other)->AppendMessage(scope, mailbox, {},
                                       fmt::format("Subject: {}\r\n\r\nchange {}\r\n", i, i));
    if (!uid) Die(uid.error().Message());
    append_ms.push_back(Millis(conc::Clock::now() - start).count());
    if (!run.WaitFor(mailbox)) Die(fmt::format("no event for change {}", i));
    ms.push_back(Millis(conc::Clock::now() - start).count());
  }
  (*other)->Close();
  Report("remote latency (Dovecot: another client's APPEND -> RemoteEvent queued)", ms);
  Report("  of which the APPEND's own round trip", append_ms);
  fmt::print("  events beyond one per change: {}\n", extra);
}

// Answers the next command, which must begin with `want`, with `reply`
// (untagged lines) and a tagged OK.
void Answer(testing::FakeImapServer& server, const std::string& want, const std::string& reply) {
  std::string tag, line;
  if (!server.ReadCommand(&tag, &line)) Die("no command, expected " + want);
  if (line.find(want) != tag.size() + 1) Die("unexpected command " + line);
  server.Send(reply + tag + " OK done\r\n");
}

void ListenerShare(int notifications) {
  testing::FakeImapServer server;
  config::Account account;
  account.Name = "bench";
  account.Server = server.Address();
  account.DisableTLS = true;
  Running run(account);
  if (!server.Accept()) Die("the listener did not connect");
  server.Send("* OK [CAPABILITY IMAP4rev1 UIDPLUS NOTIFY QRESYNC LIST-STATUS] ready\r\n");
  Answer(server, "ENABLE", "* ENABLED QRESYNC\r\n");
  Answer(server, "NOTIFY", "");
  Answer(server, "LIST", "* LIST () \"/\" Bench\r\n");
  if (!run.WaitFor("Bench")) Die("no initial listing");
  std::vector<double> ms;
  for (int i = 0; i < notifications; ++i) {
    const auto start = conc::Clock::now();
    server.Send(fmt::format("* STATUS Bench (MESSAGES {} UIDNEXT {})\r\n", i, i + 1));
    if (!run.WaitFor("Bench")) Die("no event");
    ms.push_back(Millis(conc::Clock::now() - start).count());
  }
  Report("listener's share (scripted server: STATUS written -> RemoteEvent queued)", ms);
}

}  // namespace
}  // namespace vellmoor::notify

int main(int argc, char** argv) {
  int changes = argc > 1 ? std::atoi(argv[1]) : 200;
  if (changes <= 0) changes = 200;
  std::printf("notify_bench: %d changes\n", changes);
  vellmoor::notify::ListenerShare(changes);
  vellmoor::notify::EndToEnd(changes);
  return 0;
}
