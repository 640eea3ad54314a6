/*
 * Turns a user name into an IMAP server address. extractDomain takes the domain after the single
 * at sign. DiscoverServer builds the SRV name "_imaps._tcp.<domain>" from it, asks the given
 * resolver for that name's records, picks the best record and formats it as "host:port".
 */
#include "src/discovery/discovery.h"

#include <algorithm>
#include <utility>

#include "lib/base/text.h"

namespace vellmoor::discovery {

Result<std::string> extractDomain(std::string_view username) {
  const std::size_t at = username.find('@');
  // The second search, starting just after the first "@", rejects "a@b@c" as well as names with no
  // "@" at all.
  if (at == std::string_view::npos || username.find('@', at + 1) != std::string_view::npos) {
    return Fail(Errorf("username must be an email address (got: {})", username));
  }
  const std::string_view domain = text::TrimSpace(username.substr(at + 1));
  if (domain.empty()) return Fail(Errorf("domain cannot be empty in username: {}", username));
  return std::string(domain);
}

Result<std::string> DiscoverServer(const conc::Scope& scope, std::string_view username,
                                   const Resolver& resolver) {
  Result<std::string> domain = extractDomain(username);
  if (!domain) return Fail(domain.error());
  const std::string name = "_imaps._tcp." + *domain;

  Result<std::vector<SrvRecord>> records = resolver(scope, name);
  if (!records) return Fail(Wrapf(records.error(), "SRV lookup failed for {}", name));
  if (records->empty()) return Fail(Errorf("no SRV records found for {}", name));

  // min_element keeps the first of equal elements, so records with the same priority and weight
  // are chosen in the resolver's order; for {priority 10, weight 5}, {10, 20} and {5, 0} the third
  // wins on priority.
  const auto best = std::min_element(records->begin(), records->end(),
                                     [](const SrvRecord& a, const SrvRecord& b) {
                                       if (a.priority != b.priority) return a.priority < b.priority;
                                       return a.weight > b.weight;
                                     });
  std::string_view target = best->target;
  // "mail.example.com." with port 993 gives "mail.example.com:993".
  if (!target.empty() && target.back() == '.') target.remove_suffix(1);
  return fmt::format("{}:{}", target, best->port);
}

}  // namespace vellmoor::discovery
