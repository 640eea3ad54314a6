// The configuration file and the account records every component uses.
//
// The file is scfg (lib/scfg): one `account <name> { ... }` block per account
// with the keys server, username, password-cmd, local-path, post-sync-cmd,
// max-connections, ignore (repeatable) and disable-tls. Load reads it once;
// nothing is run, looked up on the network or compiled while loading.
//
// Thread-safety: Load, expandPath and expandCmdArgs may run on any thread (they
// read the environment). An Account is a value: each user works on its own
// copy, and the member functions touch only that copy.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/conc/scope.h"
#include "src/discovery/discovery.h"

namespace vellmoor::config {

// One `ignore` directive: a regular expression (RE2 syntax) of mailbox names
// that the daemon leaves alone; it matches anywhere in the name.
struct Ignore {
  std::string Value;
};

// The most connections an account may have. Servers allow one user a few
// dozen at most, and every worker costs threads.
inline constexpr std::int64_t kMaxConnectionsLimit = 100;

// Compiled ignore patterns; shareable between tasks (an RE2 is thread-safe).
using Regexes = std::vector<std::shared_ptr<const re2::RE2>>;

struct Account {
  // The `account` block's parameter. Two accounts may share a name.
  std::string Name;
  // "host:port", taken as written; empty: discovered by ResolveServer.
  std::string Server;
  // The IMAP login; empty: no login (and no password).
  std::string Username;
  // The program and arguments that print the password; expanded at load.
  std::vector<std::string> PasswordCmd;
  // The root of the account's Maildir tree; expanded at load, then absolute.
  std::string LocalPath;
  // Run after each successful synchronisation of a mailbox; empty: none.
  std::vector<std::string> PostSyncCmd;
  // Connections of the account: one NOTIFY listener and MaxConnections - 1
  // workers. After Load: at least 2 (3 when absent or 0 in the file) and at
  // most kMaxConnectionsLimit.
  std::int64_t MaxConnections = 0;
  std::vector<config::Ignore> Ignore;
  // `disable-tls` present: plain TCP instead of TLS from the first byte.
  bool DisableTLS = false;
  // Filled by ResolvePassword; never read from the file.
  std::string Password;
  // The status repository's directory; empty: its default.
  std::string StateDir;

  // Whether connections use TLS (no `disable-tls`).
  bool UseTLS() const { return !DisableTLS; }

  // The `ignore` patterns compiled in file order, or
  // "failed to parse ignore regex: <description>" for the first that does not
  // compile.
  Result<Regexes> IgnoreRegexes() const;

  // Runs the password command and stores its output, less leading and trailing
  // white space, in Password. With an empty Username it sets Password to ""
  // and runs nothing. Blocks until the command has ended, or until the scope
  // ends: the command and everything in its process group are then killed.
  // Failures:
  //   "password-cmd not configured"
  //   "password-cmd failed with exit code <n>: <standard error>"  (n = -1 for
  //     a signal; standard error kept to its first and last 32,768 bytes)
  //   "password-cmd failed: <cause>": the program could not be started or run;
  //     its standard output passed 1 MiB ("standard output exceeds 1048576
  //     bytes"; the command is killed); or the scope ended, before the start
  //     or while it ran (the scope's failure)
  //   "password-cmd returned empty password"
  Error ResolvePassword(const conc::Scope& scope);

  // Fills an empty Server from the DNS SRV records of the Username's domain
  // (discovery::DiscoverServer); a configured Server is kept untouched. The
  // scope limits the look-up. Failures:
  //   "cannot discover server: username is required for SRV lookup"
  //   "service discovery without TLS is wildly insecure"
  //   "failed to discover server for <username>: <cause>"
  Error ResolveServer(const conc::Scope& scope,
                      const discovery::Resolver& resolver = discovery::SystemResolver());
};

struct Config {
  // In file order; at least one after a successful Load.
  std::vector<Account> Accounts;
};

// Reads, decodes, validates and expands the file at `path`. Failures (the
// first one found; nothing of the file is used then):
//   "failed to open config file: <cause>"
//   "decoding configuration file: <cause>", the cause being a syntax failure
//     ("line N: ...") or "line N, directive \"name\": <problem>"
//   "max-connections must be at least 2 (1 for NOTIFY + 1 worker)"
//   "max-connections must be at most 100"
//   "account <name>: at least one of server or username is required"
//   "expanding local-path <value>: <cause>"
//   "local-path must be absolute after expansion (got: <value>)"
//   "expanding password-cmd parameters: <cause>"
//   "expanding post-sync-cmd parameters: <cause>"
//   "no accounts configured"
Result<Config> Load(const std::string& path);

// Replaces $NAME, ${NAME} and the special one-character names ($1, $$, $* ...)
// with the environment's values (unset: empty), in one pass, then expands a
// leading "~" (the HOME directory) or "~user" (that user's home directory from
// the user database), joining and cleaning the rest onto it. Text that does not
// begin with "~" after the first step is returned as it is. Failures:
//   "failed to get home directory: $HOME is not defined"
//   "failed to lookup user \"name\": user: unknown user name" (or the user
//     database's own failure)
Result<std::string> expandPath(std::string_view text);

// Every element expanded by expandPath, in order; the first failure gives
// "expanding command parameter \"element\": <cause>".
Result<std::vector<std::string>> expandCmdArgs(const std::vector<std::string>& args);

}  // namespace vellmoor::config
