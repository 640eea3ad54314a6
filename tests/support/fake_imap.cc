/*
 * Implements the scripted IMAP peer and the silent listener. Accept() takes one connection from
 * the loopback listener. Each read goes through Fill(), which polls until a deadline and appends
 * what arrives to buffer_; ReadLine(), ReadBytes(), ReadCommand() and WaitForClose() then take
 * their data from buffer_. When a read meets the end of the connection, Fill() closes conn_fd_ and
 * sets peer_closed_ but keeps buffer_, so earlier bytes stay readable. CloseConnection() resets
 * all three.
 */
#include "tests/support/fake_imap.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tests/support/loopback.h"

namespace vellmoor::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reports strerror(errno), so call it right after the failing system call, before anything else
// can change errno.
[[noreturn]] void Die(std::string_view what) {
  fmt::print(stderr, "vellmoor test fixture: fake IMAP server: {}: {}\n", what,
             std::strerror(errno));
  std::fflush(stderr);
  std::abort();
}

// Waits for `events` on `fd` until `deadline`; false on time-out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounding up means a deadline 0.4 ms away waits 1 ms instead of polling with 0 and spinning.
    // A deadline already past gives 0: one last check that does not block.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    // After EINTR the loop works out the time left again, so signals never stretch the wait past
    // the deadline.
    if (errno != EINTR) Die("poll");
  }
}


}  // namespace

FakeImapServer::FakeImapServer() { listen_fd_.Reset(ListenOnLoopback(16, &port_)); }

FakeImapServer::~FakeImapServer() { CloseConnection(); }

std::string FakeImapServer::Address() const { return fmt::format("127.0.0.1:{}", port_); }

std::uint16_t FakeImapServer::Port() const { return port_; }

bool FakeImapServer::Accept(std::chrono::milliseconds timeout) {
  // This also empties buffer_ and clears peer_closed_, so nothing from the previous connection
  // leaks into this one.
  CloseConnection();
  if (!WaitFor(listen_fd_.get(), POLLIN, Clock::now() + timeout)) return false;
  int fd;
  do {
    fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Die("accept");
  // Every Send() is one reply or part of one: the client should get it at
  // once, not after the delayed-ACK wait that Nagle's algorithm would add.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  conn_fd_.Reset(fd);
  return true;
}

bool FakeImapServer::Send(const std::string& data) {
  std::string_view rest = data;
  while (!rest.empty()) {
    if (!conn_fd_.valid()) return false;
    // With MSG_NOSIGNAL, a client that has gone gives EPIPE, which becomes false, instead of a
    // SIGPIPE that would kill the test process. A short send leaves the rest for the next pass.
    ssize_t n = ::send(conn_fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FakeImapServer::Fill(Clock::time_point deadline) {
  if (!conn_fd_.valid()) return false;
  if (!WaitFor(conn_fd_.get(), POLLIN, deadline)) return false;
  char buf[4096];
  ssize_t n;
  do {
    n = ::recv(conn_fd_.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // A return of 0 is the peer's end. Any error other than EINTR is treated the same way.
  if (n <= 0) {
    // End of the connection (or a reset): what was read before stays readable.
    conn_fd_.Reset();
    peer_closed_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool FakeImapServer::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Each new search starts after the bytes already searched. For example, with "A1 NOOP" (7 bytes)
  // buffered, scanned becomes 7. Fill() then adds "\r\n", the '\n' is found at 8, end is 7, and
  // the line is "A1 NOOP".
  std::size_t scanned = 0;
  for (;;) {
    std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::size_t end = nl > 0 && buffer_[nl - 1] == '\r' ? nl - 1 : nl;
      line->assign(buffer_, 0, end);
      buffer_.erase(0, nl + 1);
      return true;
    }
    scanned = buffer_.size();
    // The deadline is fixed before the loop, so `timeout` bounds the whole line, not each recv.
    if (!Fill(deadline)) return false;
  }
}

bool FakeImapServer::ReadBytes(std::size_t n, std::string* out, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (buffer_.size() < n) {
    if (!Fill(deadline)) return false;
  }
  out->assign(buffer_, 0, n);
  buffer_.erase(0, n);
  return true;
}

bool FakeImapServer::ReadCommand(std::string* tag, std::string* line,
                                 std::chrono::milliseconds timeout) {
  std::string text;
  if (!ReadLine(&text, timeout)) return false;
  // When there is no space, find() returns npos and the whole line becomes the tag.
  tag->assign(text, 0, text.find(' '));
  if (line != nullptr) *line = std::move(text);
  return true;
}

bool FakeImapServer::WaitForClose(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (buffer_.empty()) {
    // A false Fill() means either end or time-out. peer_closed_ tells them apart, and it stays
    // true if an earlier read already met the end.
    if (!Fill(deadline)) return peer_closed_;
  }
  return false;
}

void FakeImapServer::CloseConnection() {
  conn_fd_.Reset();
  buffer_.clear();
  peer_closed_ = false;
}

SilentListener::SilentListener() {
  // The smallest backlog, filled by one connection of our own: the kernel
  // drops the SYNs of every later attempt.
  listen_fd_.Reset(ListenOnLoopback(0, &port_));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  filler_fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!filler_fd_.valid()) Die("socket");
  if (::connect(filler_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Die("connect");
  }
}

std::string SilentListener::Address() const { return fmt::format("127.0.0.1:{}", port_); }

}  // namespace vellmoor::testing
