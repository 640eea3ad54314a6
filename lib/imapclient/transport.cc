#include "lib/imapclient/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <mutex>
#include <optional>

#include "lib/imapclient/errors.h"

namespace vellmoor::imapclient {
namespace {

// Milliseconds left until `deadline` for poll(), rounded up; -1 for none.
int PollTimeout(Deadline deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The text of OpenSSL's first queued failure, which it keeps per thread.
std::string SslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> SplitHostPort(std::string_view address) {
  HostPort out;
  std::size_t colon;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    out.host = std::string(address.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(address.substr(0, colon));
  }
  out.port = std::string(address.substr(colon + 1));
  if (out.host.empty() || out.port.empty()) return std::nullopt;
  return out;
}

bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Turns TCP keep-alive on. A connection may rest for a long time with nothing
// to say (one waiting for notifications, say); without probes a peer that
// has gone (a dead NAT mapping, a suspended host) is never noticed there.
// Where the platform lets the timing be set, the first probe goes after a
// minute of silence and four unanswered probes 15 seconds apart end the
// connection: about two minutes in all. Failures leave the system's defaults.
void SetKeepAlive(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  int idle = 60;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#endif
#ifdef TCP_KEEPINTVL
  int interval = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
#endif
#ifdef TCP_KEEPCNT
  int count = 4;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// Connects one socket to one address, within the deadline: the socket. Gives
// up with ErrConnClosed once `wake` (a pipe's read end) becomes readable.
Result<UniqueFd> ConnectOne(const struct addrinfo* ai, Deadline deadline, int wake) {
  UniqueFd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd.valid()) return Fail(Errno(errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Fail(Errno(errno));
    struct pollfd p[2] = {{fd.get(), POLLOUT, 0}, {wake, POLLIN, 0}};
    while (true) {
      int r = ::poll(p, 2, PollTimeout(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Errno(errno));
      if (r == 0) return Fail(Errno(ETIMEDOUT));
      if (p[1].revents != 0) return Fail(ErrConnClosed);
      break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return Fail(Errno(soerr));
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  SetKeepAlive(fd.get());
  return fd;
}

}  // namespace

Transport::Transport(UniqueFd fd, WakePipe wake, std::string address)
    : fd_(std::move(fd)), wake_(std::move(wake)), address_(std::move(address)) {}

Transport::~Transport() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

Result<std::unique_ptr<Transport>> Transport::Dial(std::string_view address, bool tls,
                                                   std::chrono::nanoseconds timeout,
                                                   std::stop_token stop) {
  Deadline deadline = Clock::now() + timeout;
  std::string addr(address);
  std::optional<HostPort> hp = SplitHostPort(address);
  if (!hp) return Fail(MakeNetError("dial", addr, NewError("address must be host:port")));
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    Error cause = gai == EAI_SYSTEM ? Errno(errno) : NewError(gai_strerror(gai));
    return Fail(MakeNetError("dial", addr, Wrap(cause, "lookup " + host)));
  }
  // The transport's wake-up pipe, made first so that a stop can end the
  // connection attempts too. Close-on-exec from the start: a command started
  // by another thread must not inherit it.
  Result<WakePipe> wake = WakePipe::Make();
  if (!wake) {
    ::freeaddrinfo(res);
    return Fail(MakeNetError("dial", addr, wake.error()));
  }
  using OnStop = std::stop_callback<std::function<void()>>;
  std::optional<OnStop> on_stop;
  on_stop.emplace(stop, std::function<void()>([w = &*wake] { w->Wake(); }));
  Error last;
  UniqueFd fd;
  for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Result<UniqueFd> connected = ConnectOne(ai, deadline, wake->fd());
    if (connected) {
      fd = std::move(*connected);
      break;
    }
    last = connected.error();
    if (Clock::now() >= *deadline || stop.stop_requested()) break;
  }
  ::freeaddrinfo(res);
  // Waits for a callback running on another thread: none writes to the pipe
  // afterwards.
  on_stop.reset();
  if (fd.valid() && stop.stop_requested()) {
    fd.Reset();
    last = ErrConnClosed;
  }
  if (!fd.valid()) return Fail(MakeNetError("dial", addr, last ? last : NewError("no address")));
  std::unique_ptr<Transport> t(new Transport(std::move(fd), std::move(*wake), addr));
  if (tls) {
    // A stop from here on shuts the transport down, which ends the handshake.
    on_stop.emplace(stop, std::function<void()>([p = t.get()] { p->Shutdown(); }));
    Error err = t->TlsHandshake(host, deadline);
    on_stop.reset();  // before `t` can go
    if (err) return Fail(err);
    if (t->IsShutdown()) return Fail(MakeNetError("dial", addr, ErrConnClosed));
  }
  return t;
}

// OpenSSL writes to the socket without MSG_NOSIGNAL, so a peer that has gone
// would raise SIGPIPE and end the process. Where the socket option that
// prevents it is missing, the signal is ignored (unless the program installed
// a handler of its own); a failed write then reports EPIPE.
static void IgnoreSigpipe() {
#ifndef SO_NOSIGPIPE
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old = {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign = {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
#endif
}

Error Transport::TlsHandshake(std::string_view host_view, Deadline deadline) {
  IgnoreSigpipe();
  std::string host(host_view);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return NewError("tls: " + SslErrorText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
  // A peer that closes without close_notify is an end of stream like any
  // other; the protocol above knows whether a response was cut short.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SSL_CTX_free(ctx);
    return NewError("tls: cannot load the system trust store: " + SslErrorText());
  }
  ssl_ = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection object holds its own reference
  if (ssl_ == nullptr) return NewError("tls: " + SslErrorText());
  SSL_set_fd(ssl_, fd_.get());
  static const unsigned char kAlpn[] = {4, 'i', 'm', 'a', 'p'};
  SSL_set_alpn_protos(ssl_, kAlpn, sizeof kAlpn);
  if (IsIPAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  while (true) {
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return Error();
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (Error err = Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "dial")) {
        return err;
      }
      continue;
    }
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Errorf("tls: certificate of {} not trusted: {}", address_,
                    X509_verify_cert_error_string(verify));
    }
    if (e == SSL_ERROR_SYSCALL) {
      int err_no = errno;
      ERR_clear_error();
      return MakeNetError("dial", address_, err_no != 0 ? Errno(err_no) : ErrUnexpectedEOF);
    }
    if (e == SSL_ERROR_ZERO_RETURN) return MakeNetError("dial", address_, ErrUnexpectedEOF);
    return Errorf("tls: handshake with {} failed: {}", address_, SslErrorText());
  }
}

Error Transport::Wait(short events, Deadline deadline, std::string_view op) {
  struct pollfd p[2] = {{fd_.get(), events, 0}, {wake_.fd(), POLLIN, 0}};
  while (true) {
    if (shut_.load()) return MakeNetError(std::string(op), address_, ErrConnClosed);
    int r = ::poll(p, 2, PollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return MakeNetError(std::string(op), address_, Errno(errno));
    if (shut_.load()) return MakeNetError(std::string(op), address_, ErrConnClosed);
    if (r == 0) return MakeNetError(std::string(op), address_, Errno(ETIMEDOUT));
    // Readable, writable, or an error condition that the next call reports.
    return Error();
  }
}

Result<std::size_t> Transport::Read(char* buf, std::size_t n, Deadline deadline) {
  auto failed = [&](Error cause) { return Fail(MakeNetError("read", address_, std::move(cause))); };
  while (true) {
    if (shut_.load()) return failed(ErrConnClosed);
    short want = POLLIN;
    if (ssl_ != nullptr) {
      int r, e;
      int err_no = 0;
      std::string ssl_text;
      {
        MutexLock lk(ssl_mu_);
        ERR_clear_error();
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_SYSCALL) err_no = errno;
        if (e == SSL_ERROR_SSL) ssl_text = SslErrorText();
      }
      switch (e) {
        case SSL_ERROR_NONE:
          return static_cast<std::size_t>(r);
        case SSL_ERROR_WANT_READ:
          break;
        case SSL_ERROR_WANT_WRITE:
          want = POLLOUT;
          break;
        case SSL_ERROR_ZERO_RETURN:
          return failed(ErrEOF);
        case SSL_ERROR_SYSCALL:
          if (shut_.load()) return failed(ErrConnClosed);
          return failed(err_no != 0 ? Errno(err_no) : ErrEOF);
        default:
          if (shut_.load()) return failed(ErrConnClosed);
          return failed(NewError("tls: " + ssl_text));
      }
    } else {
      ssize_t r = ::read(fd_.get(), buf, n);
      if (r > 0) return static_cast<std::size_t>(r);
      if (r == 0) return failed(shut_.load() ? ErrConnClosed : ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (shut_.load()) return failed(ErrConnClosed);
        return failed(Errno(errno));
      }
    }
    if (Error err = Wait(want, deadline, "read")) return Fail(err);
  }
}

Error Transport::Write(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (shut_.load()) return MakeNetError("write", address_, ErrConnClosed);
    short want = POLLOUT;
    if (ssl_ != nullptr) {
      int r, e;
      int err_no = 0;
      std::string ssl_text;
      {
        MutexLock lk(ssl_mu_);
        ERR_clear_error();
        r = SSL_write(ssl_, data.data(),
                      static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_SYSCALL) err_no = errno;
        if (e == SSL_ERROR_SSL) ssl_text = SslErrorText();
      }
      switch (e) {
        case SSL_ERROR_NONE:
          data.remove_prefix(static_cast<std::size_t>(r));
          continue;
        case SSL_ERROR_WANT_READ:
          want = POLLIN;
          break;
        case SSL_ERROR_WANT_WRITE:
          break;
        case SSL_ERROR_SYSCALL:
          if (shut_.load()) return MakeNetError("write", address_, ErrConnClosed);
          return MakeNetError("write", address_, err_no != 0 ? Errno(err_no) : ErrUnexpectedEOF);
        default:
          if (shut_.load()) return MakeNetError("write", address_, ErrConnClosed);
          return MakeNetError("write", address_, NewError("tls: " + ssl_text));
      }
    } else {
      ssize_t r = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (shut_.load()) return MakeNetError("write", address_, ErrConnClosed);
        return MakeNetError("write", address_, Errno(errno));
      }
    }
    if (Error err = Wait(want, deadline, "write")) return err;
  }
  return Error();
}

void Transport::Shutdown() {
  if (shut_.exchange(true)) return;
  wake_.Wake();
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace vellmoor::imapclient
