/*
 * Connects to the shared test Dovecot for the end-to-end benchmarks: DialPlain gives a logged-in
 * plain client, and Observer keeps a NOTIFY connection whose handler stamps each STATUS
 * notification's arrival time into a channel. Next waits up to 30 s for one stamp, while Drain and
 * Last empty the channel without waiting. Any setup failure prints its message and exits with
 * status 1.
 */
#include "bench/support.h"

#include <fmt/format.h>

#include <cstdlib>

#include "lib/conc/timer.h"
#include "lib/log/log.h"
#include "src/notify/notify.h"
#include "tests/support/dovecot.h"

namespace vellmoor::bench {
namespace {

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

}  // namespace

std::unique_ptr<imapclient::Client> DialPlain(const std::string& user) {
  using testing::Dovecot;
  auto c = imapclient::Client::Dial(Dovecot::Shared().PlainAddress(), false, {});
  if (!c) Die("connecting: " + c.error().Message());
  if (Error err = (*c)->Login(user, Dovecot::Password()).Wait()) Die("LOGIN: " + err.Message());
  return std::move(*c);
}

Observer::Observer(const std::string& user) {
  using testing::Dovecot;
  imapclient::UnilateralDataHandler handler;
  // Only the arrival time is recorded; the STATUS data itself is ignored.
  handler.Status = [this](const imapclient::StatusData&) { arrivals_.TrySend(Clock::now()); };
  auto c = imap::Connect(scope_, Dovecot::Shared().PlainAddress(), user, Dovecot::Password(), false,
                         std::move(handler), log::Logger());
  if (!c) Die(c.error().Message());
  conn_ = *c;
  if (auto n = conn_->InitNotify(notify::notifyOptions()); !n) Die(n.error().Message());
}

Observer::~Observer() { conn_->Close(); }

void Observer::Drain() {
  while (arrivals_.TryRecv()) {
  }
  // Clearing last_ too means Last returns nothing until a new arrival comes in.
  last_.reset();
}

std::optional<Observer::Clock::time_point> Observer::Next() {
  std::optional<Clock::time_point> t;
  conc::Select(conc::OnRecv(arrivals_, [&](auto v) { t = v; }),
               conc::OnRecv(conc::After(std::chrono::seconds(30))));
  // When the 30 s timer wins, t stays empty and last_ keeps its earlier value.
  if (t) last_ = t;
  return t;
}

std::optional<Observer::Clock::time_point> Observer::Last() {
  while (auto t = arrivals_.TryRecv()) last_ = *t;
  return last_;
}

}  // namespace vellmoor::bench
