#pragma once

// Sockets on 127.0.0.1 for the test peers (scripted server, proxy, Dovecot
// probes).

#include <netinet/in.h>

#include <cstdint>

namespace vellmoor::testing {

// The address 127.0.0.1:`port`; port 0 lets bind() choose.
sockaddr_in Loopback(std::uint16_t port);

// A listening socket on 127.0.0.1 and a port of the kernel's choice, stored in
// `*port`. Aborts the test program when the kernel refuses: no test can go on
// without its peer.
int ListenOnLoopback(int backlog, std::uint16_t* port);

}  // namespace vellmoor::testing
