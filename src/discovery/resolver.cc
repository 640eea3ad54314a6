// The system resolver behind discovery::SystemResolver.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "src/discovery/discovery.h"

namespace vellmoor::discovery {
namespace {

using Answer = Result<std::vector<SrvRecord>>;

Error QueryFailure(int h_errno_value) {
  switch (h_errno_value) {
    case HOST_NOT_FOUND:
      return NewError("no such host");
    case TRY_AGAIN:
      return NewError("no answer from the name server (temporary failure)");
    case NO_RECOVERY:
      return NewError("name server refused the query or the name is invalid");
    default:
      return Errorf("resolver error {}", h_errno_value);
  }
}

Answer ParseAnswer(const unsigned char* msg, int len) {
  ns_msg handle;
  if (ns_initparse(msg, len, &handle) != 0) return Fail(NewError("malformed DNS answer"));
  std::vector<SrvRecord> records;
  const int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) return Fail(NewError("malformed DNS answer"));
    // An answer may lead with the CNAME chain that reached the records.
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;
    const unsigned char* rdata = ns_rr_rdata(rr);
    if (ns_rr_rdlen(rr) < 7) return Fail(NewError("malformed SRV record"));
    SrvRecord rec;
    rec.priority = static_cast<std::uint16_t>(ns_get16(rdata));
    rec.weight = static_cast<std::uint16_t>(ns_get16(rdata + 2));
    rec.port = static_cast<std::uint16_t>(ns_get16(rdata + 4));
    char target[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(handle), ns_msg_end(handle), rdata + 6, target, sizeof target) < 0) {
      return Fail(NewError("malformed SRV record"));
    }
    // The resolver writes names without their final "."; records carry the
    // absolute form.
    rec.target = target;
    if (rec.target.empty() || rec.target == ".") {
      rec.target = ".";
    } else {
      rec.target += '.';
    }
    records.push_back(std::move(rec));
  }
  return records;
}

// One blocking query with a resolver state of its own.
Answer Query(const std::string& name, const ResolverOptions& options) {
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) return Fail(NewError("cannot initialise the resolver"));
  if (options.server_address) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.server_port);
    if (inet_pton(AF_INET, options.server_address->c_str(), &addr.sin_addr) != 1) {
      res_nclose(&state);
      return Fail(Errorf("invalid name server address {}", *options.server_address));
    }
    state.nsaddr_list[0] = addr;
    state.nscount = 1;
  }
  if (options.timeout_seconds > 0) state.retrans = options.timeout_seconds;
  if (options.attempts > 0) state.retry = options.attempts;

  std::vector<unsigned char> answer(NS_MAXMSG);
  const int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                             static_cast<int>(answer.size()));
  const int herr = state.res_h_errno;
  res_nclose(&state);
  if (len < 0) {
    // A name that exists without SRV records is an empty answer, not a failure.
    if (herr == NO_DATA) return std::vector<SrvRecord>{};
    return Fail(QueryFailure(herr));
  }
  return ParseAnswer(answer.data(), std::min(len, static_cast<int>(answer.size())));
}

}  // namespace

Resolver SystemResolver(ResolverOptions options) {
  return [options](const conc::Scope& scope, const std::string& name) -> Answer {
    if (Error err = scope.Err()) return Fail(err);
    // Capacity 1: the query's task never waits to hand over its answer, so it
    // ends even when nobody takes the answer any more.
    conc::Chan<Answer> done(1);
    try {
      std::thread([done, name, options] { done.TrySend(Query(name, options)); }).detach();
    } catch (const std::system_error& e) {
      return Fail(Wrap(Errno(e.code().value()), "start DNS query"));
    }
    Answer result = Fail(Error());
    conc::Select(conc::OnRecv(done, [&](std::optional<Answer> a) { result = std::move(*a); }),
                 conc::OnRecv(scope.Done(), [&](auto) { result = Fail(scope.Err()); }));
    return result;
  };
}

}  // namespace vellmoor::discovery
