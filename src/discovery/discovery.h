// Finding an account's IMAP server from the domain of its user name, by the
// DNS SRV records of the service "imaps" over TCP.
//
// Thread-safety: every function may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/conc/scope.h"

namespace vellmoor::discovery {

// One SRV record as a resolver hands it over. The target is a host name in
// absolute form, normally ending in "." ("." alone for the root).
struct SrvRecord {
  std::string target;
  std::uint16_t port = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
};

// Looks up the SRV records of `name` (for example "_imaps._tcp.example.com").
// Success with an empty list means the name holds no SRV record; a failure is
// a look-up that did not give an answer (no such name, no reply, a malformed
// reply), or the scope's failure when the scope ended first.
using Resolver =
    std::function<Result<std::vector<SrvRecord>>(const conc::Scope&, const std::string& name)>;

// Where the system resolver sends its queries; by default the name servers of
// the system's resolver configuration.
struct ResolverOptions {
  // One IPv4 name server ("127.0.0.1") and its port, instead of the configured
  // ones.
  std::optional<std::string> server_address;
  std::uint16_t server_port = 53;
  // Seconds to wait for each reply and number of attempts; 0 keeps the
  // system's settings.
  int timeout_seconds = 0;
  int attempts = 0;
};

// The system's resolver configuration (name servers, time-out and attempts
// from res_ninit), queried over UDP, and over TCP when an answer is truncated.
// Each name server is tried in turn, for as many rounds as configured; a server
// that fails or refuses is passed over. The query runs on the calling thread,
// and when the scope ends every wait ends at once with the scope's failure;
// nothing is left running.
Resolver SystemResolver(ResolverOptions options = {});

// The domain of a user name: the text after its one at sign, without leading
// and trailing white space. Failures:
//   "username must be an email address (got: <username>)": not exactly one "@"
//   "domain cannot be empty in username: <username>"
Result<std::string> extractDomain(std::string_view username);

// The server address "host:port" of the best SRV record of
// "_imaps._tcp.<domain>": lowest priority, then highest weight; the target
// loses one trailing ".". Failures: those of extractDomain as they stand;
// "SRV lookup failed for _imaps._tcp.<domain>: <cause>" (the cause is the
// scope's failure when it ended first); "no SRV records found for
// _imaps._tcp.<domain>".
Result<std::string> DiscoverServer(const conc::Scope& scope, std::string_view username,
                                   const Resolver& resolver = SystemResolver());

}  // namespace vellmoor::discovery
