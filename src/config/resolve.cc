// Filling in an account's password and server when its work begins.
#include "lib/base/text.h"
#include "lib/proc/proc.h"
#include "src/config/config.h"

namespace vellmoor::config {
namespace {

// Standard error of the password command is kept to this many bytes at its
// start and as many at its end.
constexpr std::size_t kStderrKeep = 32 * 1024;
// A password is short; a command that prints more than this is faulty (one
// that prints without end would otherwise exhaust the memory).
constexpr std::size_t kMaxPassword = 1 << 20;

}  // namespace

Error Account::ResolvePassword(const conc::Scope& scope) {
  if (Username.empty()) {
    Password.clear();
    return Error();
  }
  if (PasswordCmd.empty()) return NewError("password-cmd not configured");

  proc::Command cmd;
  cmd.argv = PasswordCmd;
  cmd.out = {.keep = kMaxPassword, .fail_above = kMaxPassword};
  cmd.err = {.keep = kStderrKeep};
  Result<proc::Outcome> out = proc::Run(cmd, scope);
  if (!out) return Wrap(out.error(), "password-cmd failed");
  // Killed because the scope ended: the cancellation is what happened.
  if (out->canceled) return Wrap(scope.Err(), "password-cmd failed");
  if (!out->Succeeded()) {
    return Errorf("password-cmd failed with exit code {}: {}", out->ExitCode(), out->err);
  }
  Password = std::string(text::TrimSpace(out->out));
  if (Password.empty()) return NewError("password-cmd returned empty password");
  return Error();
}

Error Account::ResolveServer(const conc::Scope& scope, const discovery::Resolver& resolver) {
  if (!Server.empty()) return Error();
  if (Username.empty())
    return NewError("cannot discover server: username is required for SRV lookup");
  if (!UseTLS()) return NewError("service discovery without TLS is wildly insecure");
  Result<std::string> server = discovery::DiscoverServer(scope, Username, resolver);
  if (!server) return Wrapf(server.error(), "failed to discover server for {}", Username);
  Server = std::move(*server);
  return Error();
}

}  // namespace vellmoor::config
