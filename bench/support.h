// What the benchmarks that run the real executable against the test Dovecot
// share.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "lib/imapclient/client.h"
#include "src/imap/imap.h"

namespace vellmoor::bench {

// A plain IMAP connection of a user of the test Dovecot, logged in: what any
// mail program has. Ends the program with a message when it cannot be had.
std::unique_ptr<imapclient::Client> DialPlain(const std::string& user);

// A NOTIFY connection of the bench's own to a user's mailboxes, which records
// when STATUS notifications arrive. Ends the program with a message when it
// cannot be set up.
class Observer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Observer(const std::string& user);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Forgets the arrivals so far.
  void Drain();
  // The next arrival, waiting for it at most 30 s.
  std::optional<Clock::time_point> Next();
  // The latest arrival so far, without waiting.
  std::optional<Clock::time_point> Last();

 private:
  conc::Scope scope_ = conc::Scope::Background();
  conc::Chan<Clock::time_point> arrivals_{1000};
  std::optional<Clock::time_point> last_;
  std::shared_ptr<imap::Client> conn_;
};

}  // namespace vellmoor::bench
