// Starts the shared Dovecot from a thread that ends right away, as a test may
// do, and prints Dovecot's directory, its master's pid and, read a moment after
// that thread ended, the greeting of its plain listener, one per line. Then,
// with argument "exit", ends normally; with "hang", waits to be killed.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/dovecot.h"

namespace {

std::string Greeting(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string line;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  }
  ::close(fd);
  return line.empty() ? "no greeting" : line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "exit") != 0 && std::strcmp(argv[1], "hang") != 0)) {
    fmt::print(stderr, "usage: {} exit|hang\n", argv[0]);
    return 2;
  }
  vellmoor::testing::Dovecot* dovecot = nullptr;
  std::thread([&] { dovecot = &vellmoor::testing::Dovecot::Shared(); }).join();
  long master = 0;
  std::ifstream(dovecot->BaseDir() + "/run/master.pid") >> master;
  fmt::print("{}\n{}\n", dovecot->BaseDir(), master);
  std::fflush(stdout);
  // Time for Dovecot to stop if the end of the thread that started it had
  // stopped it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fmt::print("{}\n", Greeting(dovecot->PlainPort()));
  std::fflush(stdout);
  if (std::strcmp(argv[1], "hang") == 0) {
    for (;;) ::pause();
  }
  return 0;
}
