#include "bench/support.h"

#include <fmt/format.h>
#include <cstdlib>

#include "tests/support/dovecot.h"

namespace vellmoor::bench {

std::unique_ptr<imapclient::Client> DialPlain(const std::string& user) {
  using testing::Dovecot;
  auto c = imapclient::Client::Dial(Dovecot::Shared().PlainAddress(), false, {});
  if (!c) {
    fmt::print(stderr, "connecting: {}\n", c.error().Message());
    std::exit(1);
  }
  if (Error err = (*c)->Login(user, Dovecot::Password()).Wait()) {
    fmt::print(stderr, "LOGIN: {}\n", err.Message());
    std::exit(1);
  }
  return std::move(*c);
}

}  // namespace vellmoor::bench
