// A scripted IMAP peer for tests: a listener on 127.0.0.1 whose one accepted
// connection the test drives line by line. Use it only for what a real server
// will not do on demand (a missing capability, a reply that never comes, a
// dropped connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vellmoor::testing {

class FakeImapServer {
 public:
  // Listens on 127.0.0.1 with a free port.
  FakeImapServer();
  ~FakeImapServer();  // closes everything
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"
  std::uint16_t Port() const;

  // Waits for the client to connect (at most `timeout`); false on time-out.
  bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Writes `data` exactly as given (include "\r\n" yourself).
  void Send(const std::string& data);

  // Reads one line from the client, CRLF stripped; empty optional-like result
  // signalled by returning false when the connection ended or `timeout` passed.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads exactly `n` bytes (a literal's content).
  bool ReadBytes(std::size_t n, std::string* out,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads a command line and returns its tag (the first word); the whole line
  // in `*line` when given. False on end or time-out.
  bool ReadCommand(std::string* tag, std::string* line = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Closes the accepted connection (the listener stays).
  void CloseConnection();

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string buffer_;
};

}  // namespace vellmoor::testing
