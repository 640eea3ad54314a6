// The system resolver behind discovery::SystemResolver.
//
// The resolver library's query functions block without a way to stop them, so
// a look-up whose scope ended would hold its thread for the whole time limit.
// Instead the library only reads the configuration and builds the query; the
// query goes out on sockets of our own, and every wait on them also ends when
// the scope ends.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "lib/base/fd.h"
#include "src/discovery/discovery.h"

namespace vellmoor::discovery {
namespace {

using Answer = Result<std::vector<SrvRecord>>;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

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

// Waits on sockets until a deadline, or until the scope ends: its stop
// callback wakes a pipe that every wait watches too.
class Waiter {
 public:
  explicit Waiter(const conc::Scope& scope) : scope_(scope) {
    Result<WakePipe> wake = WakePipe::Make();
    if (!wake) {
      err_ = Wrap(wake.error(), "pipe");
      return;
    }
    wake_.emplace(std::move(*wake));
    on_stop_.emplace(scope.StopToken(), Wake{&*wake_});
  }

  // A failure to set the waiter up.
  const Error& err() const { return err_; }

  enum class Outcome { kReady, kTimedOut };

  // Waits until `fd` has `events`, the deadline passes, or the scope ends (its
  // failure).
  Result<Outcome> Wait(int fd, short events, Clock::time_point deadline) {
    while (true) {
      if (scope_.Ended()) return Fail(scope_.Err());
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Outcome::kTimedOut;
      pollfd fds[2] = {{fd, events, 0}, {wake_->fd(), POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 60'000)));
      if (n < 0 && errno != EINTR) return Fail(Wrap(Errno(errno), "poll"));
      if (n > 0 && fds[0].revents != 0) return Outcome::kReady;
    }
  }

 private:
  struct Wake {
    const WakePipe* pipe;
    void operator()() const { pipe->Wake(); }
  };

  const conc::Scope& scope_;
  Error err_;
  std::optional<WakePipe> wake_;
  // Declared last: deregistered before the pipe is closed.
  std::optional<std::stop_callback<Wake>> on_stop_;
};

// What one exchange with a name server gave.
struct Reply {
  Bytes msg;  // empty: no usable reply (time-out, refused connection)
};

socklen_t AddrLen(const sockaddr_storage& addr) {
  return addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Whether `reply` answers `query`: same ID, a response, the same question.
bool Answers(const Bytes& reply, const Bytes& query) {
  if (reply.size() < query.size() || reply.size() < NS_HFIXEDSZ) return false;
  if (reply[0] != query[0] || reply[1] != query[1] || (reply[2] & 0x80) == 0) return false;
  if (reply[4] != query[4] || reply[5] != query[5]) return false;  // question count
  // A server may change the case of the name.
  for (std::size_t i = NS_HFIXEDSZ; i < query.size(); ++i) {
    unsigned char a = reply[i], b = query[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

Result<Reply> ExchangeUdp(Waiter& waiter, const sockaddr_storage& server, const Bytes& query,
                          Clock::time_point deadline) {
  UniqueFd sock(::socket(server.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return Fail(Wrap(Errno(errno), "socket"));
  // Connected: only the server's own datagrams arrive.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&server), AddrLen(server)) != 0 ||
      ::send(sock.get(), query.data(), query.size(), 0) < 0) {
    return Reply{};
  }
  Bytes buf(NS_MAXMSG);
  while (true) {
    Result<Waiter::Outcome> ready = waiter.Wait(sock.get(), POLLIN, deadline);
    if (!ready) return Fail(ready.error());
    if (*ready == Waiter::Outcome::kTimedOut) return Reply{};
    const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Reply{};  // refused (an ICMP error) or unreachable
    }
    Bytes msg(buf.begin(), buf.begin() + n);
    if (Answers(msg, query)) return Reply{std::move(msg)};
    // A stray or forged datagram: keep waiting for the real one.
  }
}

// Sends or receives exactly `size` bytes on a non-blocking stream socket.
Result<bool> Transfer(Waiter& waiter, int fd, unsigned char* data, std::size_t size, bool send,
                      Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = send ? ::send(fd, data, size, MSG_NOSIGNAL) : ::recv(fd, data, size, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;  // closed by the server
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    Result<Waiter::Outcome> ready = waiter.Wait(fd, send ? POLLOUT : POLLIN, deadline);
    if (!ready) return Fail(ready.error());
    if (*ready == Waiter::Outcome::kTimedOut) return false;
  }
  return true;
}

// The query over TCP, for an answer too large for a datagram.
Result<Reply> ExchangeTcp(Waiter& waiter, const sockaddr_storage& server, const Bytes& query,
                          Clock::time_point deadline) {
  UniqueFd sock(::socket(server.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return Fail(Wrap(Errno(errno), "socket"));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&server), AddrLen(server)) != 0) {
    if (errno != EINPROGRESS) return Reply{};
    Result<Waiter::Outcome> ready = waiter.Wait(sock.get(), POLLOUT, deadline);
    if (!ready) return Fail(ready.error());
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (*ready == Waiter::Outcome::kTimedOut ||
        ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      return Reply{};
    }
  }
  Bytes out(2 + query.size());
  out[0] = static_cast<unsigned char>(query.size() >> 8);
  out[1] = static_cast<unsigned char>(query.size() & 0xff);
  std::memcpy(out.data() + 2, query.data(), query.size());
  Result<bool> done = Transfer(waiter, sock.get(), out.data(), out.size(), true, deadline);
  unsigned char size[2];
  if (done && *done) done = Transfer(waiter, sock.get(), size, sizeof size, false, deadline);
  Bytes msg;
  if (done && *done) {
    msg.resize(static_cast<std::size_t>(size[0]) << 8 | size[1]);
    done = Transfer(waiter, sock.get(), msg.data(), msg.size(), false, deadline);
  }
  if (!done) return Fail(done.error());
  if (!*done || !Answers(msg, query)) return Reply{};
  return Reply{std::move(msg)};
}

// The name servers of a resolver state, IPv4 and IPv6, in configured order.
std::vector<sockaddr_storage> NameServers(const struct __res_state& state) {
  std::vector<sockaddr_storage> out;
#if defined(__GLIBC__)
  // glibc keeps IPv6 servers apart, in the slots whose IPv4 entry is unset.
  for (int i = 0; i < state.nscount && i < MAXNS; ++i) {
    sockaddr_storage addr{};
    if (const sockaddr_in6* v6 = state._u._ext.nsaddrs[i]; v6 != nullptr) {
      std::memcpy(&addr, v6, sizeof *v6);
    } else if (state.nsaddr_list[i].sin_family == AF_INET) {
      std::memcpy(&addr, &state.nsaddr_list[i], sizeof state.nsaddr_list[i]);
    } else {
      continue;
    }
    out.push_back(addr);
  }
#else
  union res_sockaddr_union servers[MAXNS];
  const int n = res_getservers(const_cast<struct __res_state*>(&state), servers, MAXNS);
  for (int i = 0; i < n; ++i) {
    sockaddr_storage addr{};
    if (servers[i].sin.sin_family == AF_INET) {
      std::memcpy(&addr, &servers[i].sin, sizeof servers[i].sin);
    } else if (servers[i].sin6.sin6_family == AF_INET6) {
      std::memcpy(&addr, &servers[i].sin6, sizeof servers[i].sin6);
    } else {
      continue;
    }
    out.push_back(addr);
  }
#endif
  return out;
}

// Resolver state from the system's configuration, released when it goes.
struct ResState {
  struct __res_state state;
  bool open = false;
  ResState() {
    std::memset(&state, 0, sizeof state);
    open = res_ninit(&state) == 0;
  }
  ~ResState() {
    if (!open) return;
#if defined(__GLIBC__)
    // glibc's res_nclose frees everything res_ninit allocated.
    res_nclose(&state);
#else
    // Elsewhere res_nclose only closes the sockets; res_ndestroy frees the
    // rest as well.
    res_ndestroy(&state);
#endif
  }
  ResState(const ResState&) = delete;
  ResState& operator=(const ResState&) = delete;
};

// One query: every configured server in turn, as many rounds as configured;
// every wait ends when the scope ends.
Answer Query(const conc::Scope& scope, const std::string& name, const ResolverOptions& options) {
  ResState res;
  if (!res.open) return Fail(NewError("cannot initialise the resolver"));
  std::vector<sockaddr_storage> servers;
  if (options.server_address) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.server_port);
    if (inet_pton(AF_INET, options.server_address->c_str(), &addr.sin_addr) != 1) {
      return Fail(Errorf("invalid name server address {}", *options.server_address));
    }
    sockaddr_storage storage{};
    std::memcpy(&storage, &addr, sizeof addr);
    servers.push_back(storage);
  } else {
    servers = NameServers(res.state);
  }
  if (servers.empty()) return Fail(NewError("no name server configured"));
  const auto timeout = std::chrono::seconds(
      options.timeout_seconds > 0 ? options.timeout_seconds : std::max(res.state.retrans, 1));
  const int attempts = options.attempts > 0 ? options.attempts : std::max(res.state.retry, 1);

  Bytes query(NS_PACKETSZ);
  const int qlen = res_nmkquery(&res.state, ns_o_query, name.c_str(), ns_c_in, ns_t_srv, nullptr, 0,
                                nullptr, query.data(), static_cast<int>(query.size()));
  if (qlen < 0) return Fail(QueryFailure(NO_RECOVERY));
  query.resize(static_cast<std::size_t>(qlen));

  Waiter waiter(scope);
  if (waiter.err()) return Fail(waiter.err());
  int failure = TRY_AGAIN;  // what to report when no server gives an answer
  for (int attempt = 0; attempt < attempts; ++attempt) {
    for (const sockaddr_storage& server : servers) {
      const Clock::time_point deadline = Clock::now() + timeout;
      // "options use-vc" in the configuration: TCP only.
      Result<Reply> reply = (res.state.options & RES_USEVC) != 0
                                ? ExchangeTcp(waiter, server, query, deadline)
                                : ExchangeUdp(waiter, server, query, deadline);
      if (reply && !reply->msg.empty() && (reply->msg[2] & 0x02) != 0) {
        // Truncated: the whole answer comes over a stream.
        reply = ExchangeTcp(waiter, server, query, Clock::now() + timeout);
      }
      if (!reply) return Fail(reply.error());
      if (reply->msg.empty()) continue;
      switch (reply->msg[3] & 0x0f) {
        case ns_r_noerror:
          return ParseAnswer(reply->msg.data(), static_cast<int>(reply->msg.size()));
        case ns_r_nxdomain:
          return Fail(QueryFailure(HOST_NOT_FOUND));
        case ns_r_servfail:
          failure = TRY_AGAIN;
          break;
        default:  // refused, not implemented, format error: another server may do
          failure = NO_RECOVERY;
          break;
      }
    }
  }
  return Fail(QueryFailure(failure));
}

}  // namespace

Resolver SystemResolver(ResolverOptions options) {
  return [options](const conc::Scope& scope, const std::string& name) -> Answer {
    if (Error err = scope.Err()) return Fail(err);
    return Query(scope, name, options);
  };
}

}  // namespace vellmoor::discovery
