// The byte stream under an IMAP connection: TCP, optionally TLS from the first
// byte, with a time limit per operation and a Shutdown() that any thread can
// call to end every operation in progress. TCP keep-alive is on, set where the
// platform allows it to notice a peer that has gone within about two minutes.
//
// TLS uses OpenSSL with the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), verifies the server's certificate against the
// host part of the address (or its IP address), sends the host name by SNI
// and offers the ALPN protocol "imap".
//
// Thread-safety: one thread may Read while another Writes; Shutdown() may be
// called from any thread at any time. Two concurrent Reads (or Writes) are not
// allowed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"

typedef struct ssl_st SSL;

namespace vellmoor::imapclient {

using Clock = std::chrono::steady_clock;
// No deadline: wait as long as it takes.
using Deadline = std::optional<Clock::time_point>;

class Transport {
 public:
  // Connects to `address` ("host:port", "[v6]:port") within `timeout`,
  // including the TLS handshake when `tls` is set. A stop requested through
  // `stop` ends the connection attempt and the handshake at once (the name
  // look-up runs to its end).
  // Failures: a NetError "dial <address>: ..." for a failed look-up,
  // connection, time-out or handshake I/O, and around ErrConnClosed after a
  // stop; a plain failure "tls: ..." when the server's certificate is not
  // trusted or the TLS handshake is refused.
  [[nodiscard]] static Result<std::unique_ptr<Transport>> Dial(std::string_view address, bool tls,
                                                               std::chrono::nanoseconds timeout,
                                                               std::stop_token stop = {});

  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Reads between 1 and `n` bytes into `buf` and says how many. Failures are
  // NetErrors "read <address>:" around ErrEOF (the peer closed),
  // Errno(ETIMEDOUT) (the deadline passed), ErrConnClosed (after Shutdown), a
  // system error or a TLS failure.
  [[nodiscard]] Result<std::size_t> Read(char* buf, std::size_t n, Deadline deadline);

  // Writes all of `data`. Failures are NetErrors "write <address>: ..." as for Read.
  Error Write(std::string_view data, Deadline deadline);

  // Ends every Read and Write in progress and all later ones (with
  // ErrConnClosed) and shuts the socket down. Idempotent.
  void Shutdown();
  // Whether Shutdown() has been called.
  bool IsShutdown() const { return shut_.load(); }

  const std::string& address() const { return address_; }

 private:
  // Takes the connected socket `fd` and the wake-up pipe `wake`.
  Transport(UniqueFd fd, WakePipe wake, std::string address);
  // Waits until the socket is ready for `events` (POLLIN/POLLOUT).
  Error Wait(short events, Deadline deadline, std::string_view op);
  Error TlsHandshake(std::string_view host, Deadline deadline);

  const UniqueFd fd_;
  // Woken by Shutdown: ends a wait for the socket.
  const WakePipe wake_;
  const std::string address_;
  std::atomic<bool> shut_{false};
  // OpenSSL's connection object is not safe for concurrent use; every call on
  // it holds this lock, which is never held while waiting for the socket.
  // The pointer itself is set by the handshake, before any concurrent use.
  Mutex ssl_mu_;
  SSL* ssl_ = nullptr;
};

}  // namespace vellmoor::imapclient
