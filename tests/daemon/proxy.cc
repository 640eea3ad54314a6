/*
 * Relays loopback TCP connections to an upstream port. One thread accepts connections, and one
 * pump thread per connection polls both sockets and copies data each way. The rule, counters and
 * pump list sit in Impl under mu. The wake pipe ends every thread: the destructor wakes it, joins
 * the acceptor so that no pump can be added, then joins the pumps. Client data is searched for the
 * trigger in a rolling window.
 */
#include "tests/daemon/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/base/fd.h"
#include "tests/support/loopback.h"

namespace vellmoor::daemon::testing {
namespace {

using vellmoor::testing::ListenOnLoopback;
using vellmoor::testing::Loopback;

// Prints the errno text and aborts; used when the wake pipe cannot be made.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// Loops over partial sends and retries EINTR. MSG_NOSIGNAL makes a closed peer return an error
// instead of raising SIGPIPE. Returns false on error or a zero-byte send.
bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

struct Proxy::Impl {
  std::uint16_t upstream = 0;
  std::uint16_t port = 0;
  UniqueFd listen_fd;
  std::optional<WakePipe> wake;  // woken when the proxy is being destroyed
  std::thread acceptor;

  std::mutex mu;
  Rule rule;
  int accepted = 0;
  int broken = 0;
  std::vector<std::thread> pumps;

  // Whether `window` (the client's recent data) holds the trigger, and the
  // rule then applies to this connection; counts the connection broken.
  bool Triggered(const std::string& window, Action* action) {
    std::function<void()> then;
    {
      std::lock_guard lock(mu);
      // An empty trigger means no rule; times -1 never reaches zero, because it is decremented
      // only while positive.
      if (rule.trigger.empty() || rule.times == 0) return false;
      if (window.find(rule.trigger) == std::string::npos) return false;
      if (rule.times > 0) --rule.times;
      ++broken;
      *action = rule.action;
      // Copied under the lock and called after it is released, so the callback may call SetRule,
      // Accepted or Broken. This pump reads nothing more until the callback returns.
      then = rule.onTrigger;
    }
    if (then) then();
    return true;
  }

  void Accept() {
    while (true) {
      pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake->fd(), POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, just retries.
      if (::poll(fds, 2, -1) < 0) continue;
      // The wake pipe is checked before accepting, so destruction wins over a waiting client.
      if (fds[1].revents != 0) return;
      UniqueFd client(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr = Loopback(upstream);
      // If the upstream connect fails, the client socket is closed as it leaves scope and is not
      // counted in accepted.
      if (!server.valid() ||
          ::connect(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        continue;
      }
      std::lock_guard lock(mu);
      ++accepted;
      // The pump's lambda owns both descriptors through the moved UniqueFds.
      pumps.emplace_back([this, client = std::move(client), server = std::move(server)] {
        Pump(client.get(), server.get());
      });
    }
  }

  void Pump(int client, int server) {
    std::string window;  // the client's last bytes, to find a trigger split over reads
    bool stalled = false;
    bool cutAtReply = false;
    char buf[16384];
    while (true) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) break;
      bool end = false;
      for (int i = 0; i < 2 && !end; ++i) {
        if (fds[i].revents == 0) continue;
        const int from = i == 0 ? client : server;
        const int to = i == 0 ? server : client;
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream or an error on either side ends the connection in both directions.
        if (n <= 0) {
          end = true;
          break;
        }
        // A stalled pump keeps reading and drops the data, so poll does not report the same bytes
        // for ever.
        if (stalled) continue;  // swallowed: the peer waits for ever
        // kCutReply ends the connection at the server's first data after the trigger, which is
        // never forwarded.
        if (i == 1 && cutAtReply) {
          end = true;
          break;
        }
        if (i == 0) {
          // The current read is appended before the search, so a trigger split across two reads is
          // found.
          window.append(buf, static_cast<std::size_t>(n));
          Action action;
          if (Triggered(window, &action)) {
            if (action == kCut) {
              end = true;
              break;
            }
            if (action == kStall) {
              stalled = true;
              continue;
            }
            cutAtReply = true;
          }
          // Keeps the last 4096 client bytes; after a 16384-byte read, only its final 4096 remain.
          if (window.size() > 4096) window.erase(0, window.size() - 4096);
        }
        // kCutReply falls through here, so the command holding the trigger reaches the server.
        if (!WriteAll(to, buf, static_cast<std::size_t>(n))) end = true;
      }
      if (end) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
};

Proxy::Proxy(std::uint16_t upstreamPort) : impl_(std::make_unique<Impl>()) {
  impl_->upstream = upstreamPort;
  // The wake pipe must exist before the acceptor starts, because Accept polls it.
  Result<WakePipe> wake = WakePipe::Make();
  if (!wake) Die("pipe2");
  impl_->wake.emplace(std::move(*wake));
  // ListenOnLoopback stores the chosen free port in port.
  impl_->listen_fd.Reset(ListenOnLoopback(64, &impl_->port));
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

Proxy::~Proxy() {
  impl_->wake->Wake();
  // The acceptor is joined first, so the pump list no longer grows while it is swapped out below.
  impl_->acceptor.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(impl_->mu);
    pumps.swap(impl_->pumps);
  }
  for (std::thread& t : pumps) t.join();
}

std::string Proxy::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void Proxy::SetRule(Rule rule) {
  std::lock_guard lock(impl_->mu);
  impl_->rule = std::move(rule);
}

int Proxy::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int Proxy::Broken() const {
  std::lock_guard lock(impl_->mu);
  return impl_->broken;
}

}  // namespace vellmoor::daemon::testing
