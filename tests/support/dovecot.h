// A private Dovecot IMAP server for integration tests.
//
// One instance per test process, started on first use on 127.0.0.1 with free
// ports and a temporary directory, and stopped when the process exits. It
// listens twice: plain IMAP and IMAP over TLS from the first byte, the latter
// with a certificate for "localhost" and 127.0.0.1 signed by a throw-away CA
// made for the run. Clients trust that CA only when SSL_CERT_FILE names it
// (TrustCA()), so the code under test keeps using the system trust store.
//
// Every test should take its own user (NewUser()): users share nothing, so
// tests do not see each other's mailboxes.
//
// A Dovecot that cannot be started is a test failure with a clear message,
// never a silent skip.
//
// Dovecot runs as one unprivileged user: the current one, or "nobody" when the
// tests run as root (Dovecot refuses mail processes with uid 0). The files it
// writes in a user's mail store belong to that user, so reach the store
// through IMAP. A plain user works as well, provided that its uid has a passwd
// entry. Dovecot is stopped when the process exits normally, and gets SIGTERM
// when the process dies otherwise. Its directory is removed at exit unless
// VELLMOOR_KEEP_DOVECOT is set (non-empty), which keeps the configuration and
// the log (dovecot.log) for reading after a failure.
//
// All members are thread-safe, except TrustCA() (see there).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace vellmoor::testing {

class Dovecot {
 public:
  // The shared instance; starts it on the first call (thread-safe). Aborts the
  // test process with a message on standard error when Dovecot cannot start.
  static Dovecot& Shared();

  // "127.0.0.1:<port>" of the plain IMAP listener.
  std::string PlainAddress() const;
  // "localhost:<port>" of the TLS listener (TLS from the first byte). Dovecot
  // listens on 127.0.0.1 only: a client must try every address "localhost"
  // resolves to, as it would for any server name.
  std::string TlsAddress() const;
  std::uint16_t PlainPort() const;
  std::uint16_t TlsPort() const;

  // Path of the throw-away CA certificate (PEM).
  std::string CAFile() const;
  // Sets SSL_CERT_FILE to CAFile() for this process, so that OpenSSL's default
  // trust store is that CA. It changes the environment: call it before other
  // threads may read it (at the start of a test, say).
  void TrustCA() const;

  // A new user ("user1", "user2", ...) with a fresh, empty mail store (INBOX
  // only); returns its login name, which can log in at once. Every user's
  // password is Password(). `settings` ("name=value", without spaces) are
  // mail settings of this user alone, over the server's (for instance
  // "mail_index_log_rotate_min_size=1k", or
  // "mail_location=maildir:~/Maildir:LAYOUT=fs:INDEX=MEMORY" for a store
  // whose mailboxes keep no modification sequences), so that one test can
  // give the server a behaviour that would slow the others down. Aborts the
  // test process with a message when the user cannot be made.
  std::string NewUser(const std::vector<std::string>& settings = {});
  static std::string Password() { return "secret-pass"; }

  // Calls `change`, which changes INBOX of `user` through IMAP, until the
  // server has started INBOX's transaction log afresh (renamed the old one
  // away and begun a new file), as it does once the log is large and old
  // enough: give the user small limits for that
  // ("mail_index_log_rotate_min_size=1k", "mail_index_log_rotate_min_age=1s").
  // A client whose server watches the old file from then on meets the
  // server's behaviour after such a rotation. False when INBOX has no log yet
  // (it was never opened) or the log was not started afresh within 30 s.
  bool RotateInboxLog(const std::string& user, const std::function<void()>& change) const;

  // Logs in as `user` over the plain listener and sends `commands` (IMAP
  // commands the client layer does not offer: DELETE, say), each after the
  // previous one's tagged reply. Fails at the first reply that is not OK,
  // naming the command and the reply.
  Error Commands(const std::string& user, const std::vector<std::string>& commands) const;

  // Fills `user`'s INBOX with `count` messages, message(0) ... message(count -
  // 1), as a delivery agent does: each is written as a file into the mail
  // store (its cur directory, without flags, named as the server names its
  // own files, with the sizes), and then a STATUS makes the server index
  // them and give them UIDs. For a large mailbox: 50,000 messages of 3 KB
  // take about a second, where APPENDs, each slower as the mailbox grows,
  // take minutes. Fails naming the file or the command.
  Error Deliver(const std::string& user, int count,
                const std::function<std::string(int)>& message) const;

  // Stops the server (every one of its processes) as an administrator would,
  // keeping its directory, users, mail and ports; Start() runs it again on the
  // same ports with the same data. For tests of a server that goes away and
  // comes back: give such a test a process of its own, since every other test
  // of the process loses the server meanwhile. Aborts the test process when
  // the server cannot start again. Not to be called concurrently.
  void Stop();
  void Start();

  // The ids of the imap processes serving `user` now (those working in its
  // home directory): one per connection. Reads /proc, so finds none where
  // there is no Linux /proc.
  std::vector<int> ImapProcessesOf(const std::string& user) const;

  // The server's own directory (configuration, logs), for diagnostics.
  std::string BaseDir() const;

  // The path of Dovecot's program `name` ("dovecot", "doveadm"): the first on
  // PATH, else in /usr/sbin, /usr/bin, /usr/local/sbin or /usr/local/bin; ""
  // when there is none.
  static std::string FindProgram(const std::string& name);

  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;
  ~Dovecot();

 private:
  Dovecot();
  struct Impl;
  Impl* impl_;
};

}  // namespace vellmoor::testing
