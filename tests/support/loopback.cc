/*
 * Builds IPv4 loopback addresses and listening sockets for the test peers.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace vellmoor::testing {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Port and address are both stored in network byte order, as sockaddr_in requires.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int ListenOnLoopback(int backlog, std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
  // addr; the first failing step aborts.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("vellmoor test fixture: listening on 127.0.0.1");
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace vellmoor::testing
