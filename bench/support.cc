#include "bench/support.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/dovecot.h"

namespace vellmoor::bench {

void UseThisBuildDir() {
  if (::getenv("VELLMOOR_BUILD_DIR") != nullptr) return;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  ::setenv("VELLMOOR_BUILD_DIR", std::filesystem::path(self).parent_path().parent_path().c_str(),
           1);
}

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
