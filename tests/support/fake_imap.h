// A scripted IMAP peer for tests: a listener on 127.0.0.1 whose accepted
// connection the test drives line by line. Use it only for what a real server
// will not do on demand (a missing capability, a reply that never comes, a
// dropped connection).
//
//   FakeImapServer fake;
//   ... start the client under test against fake.Address() ...
//   ASSERT_TRUE(fake.Accept());
//   fake.Send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
//   std::string tag;
//   ASSERT_TRUE(fake.ReadCommand(&tag));
//   fake.Send(tag + " OK done\r\n");
//
// Not thread-safe: one thread (normally the test's own) drives a server, while
// the client under test runs on others. Every wait is bounded by its time-out,
// so a client that misbehaves makes the test fail, not hang.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/fd.h"

namespace vellmoor::testing {

class FakeImapServer {
 public:
  // Listens on 127.0.0.1 with a free port; aborts the test process with a
  // message on standard error when no socket can be had.
  FakeImapServer();
  ~FakeImapServer();  // closes the connection and the listener
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"
  std::uint16_t Port() const;

  // Waits for the client to connect (at most `timeout`); false on time-out.
  // A connection accepted earlier is closed first, so a test can follow a
  // client that reconnects; the listener keeps a backlog, so a client may
  // connect before Accept() is called.
  bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Whether a connection is open (accepted and not closed by CloseConnection()
  // or found ended by a read).
  bool Connected() const { return conn_fd_.valid(); }

  // Writes `data` exactly as given (include "\r\n" yourself). False when there
  // is no connection or the client has gone; a test that expects the client to
  // have closed can check it, others may ignore it.
  bool Send(const std::string& data);

  // Reads one line from the client into `*line`, without its "\r\n" (or bare
  // "\n"). False when the connection ended or `timeout` passed first; what was
  // read of an unfinished line stays buffered for the next read.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads exactly `n` bytes (a literal's content) into `*out`. False on end or
  // time-out (the bytes read so far stay buffered).
  bool ReadBytes(std::size_t n, std::string* out,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads a command line and returns its tag (the first word); the whole line
  // in `*line` when given. False on end or time-out.
  bool ReadCommand(std::string* tag, std::string* line = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until the client closes its end of the connection. True when it
  // did; false on time-out, or when the client sent more data first (that data
  // stays buffered for the next read).
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Closes the accepted connection (the listener stays), dropping anything
  // buffered: the client sees the server go away.
  void CloseConnection();

 private:
  // Reads more of the connection into buffer_ until `deadline`; false on end
  // of the connection (which is then closed) or time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  UniqueFd listen_fd_;
  UniqueFd conn_fd_;
  std::uint16_t port_ = 0;
  std::string buffer_;
  bool peer_closed_ = false;  // the client ended its side; buffer_ may hold its last bytes
};

// A listener on 127.0.0.1 that never accepts and whose backlog is full, so
// that a connection attempt to it hangs as one to a host that drops packets
// does (the kernel drops the SYNs), until the attempt gives up or the
// listener goes.
class SilentListener {
 public:
  // Aborts the test process with a message when no socket can be had.
  SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"

 private:
  UniqueFd listen_fd_;
  UniqueFd filler_fd_;  // the connection that fills the backlog
  std::uint16_t port_ = 0;
};

}  // namespace vellmoor::testing
