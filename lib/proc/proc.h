// Running a child program to its end and collecting its output.
//
//   proc::Command cmd;
//   cmd.argv = {"pass", "show", "mail/work"};
//   proc::Outcome out;
//   if (Error err = proc::Run(cmd, &out)) ...   // could not start or run it
//   if (!out.Succeeded()) ...                     // ran, but failed
//
// The program starts from an argument list, never through a shell. A program
// name without "/" is looked up in the directories of PATH (empty entries are
// skipped, not taken as the current directory); a name with "/" is used as it
// is. Standard
// input is the null device. Standard output is collected whole; standard error
// is collected whole, kept to its first and last N bytes, or merged into
// standard output. The child inherits the environment and, unless a working
// directory is given, the current directory; signal dispositions and the
// signal mask are reset to their defaults in the child.
//
// Every descriptor the runner opens is close-on-exec in the parent and closed
// before Run returns, and the child is always reaped before Run returns.
//
// Thread-safety: Run may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/conc/scope.h"

namespace vellmoor::proc {

enum class Stderr {
  kCapture,  // collected into Outcome::err (bounded by Command::stderr_limit)
  kMerge,    // written into the same pipe as standard output, in order
};

struct Command {
  // The program, then its arguments. REQUIRES: not empty.
  std::vector<std::string> argv;
  // The child's working directory; empty keeps the caller's.
  std::string dir;
  Stderr stderr_mode = Stderr::kCapture;
  // With kCapture and a limit N > 0, only the first N and the last N bytes of
  // standard error are kept; 0 keeps everything.
  std::size_t stderr_limit = 0;
  // When set and the scope ends while the child runs, the child is killed
  // (SIGKILL), reaped, and Run fails with the scope's failure. The pointer is
  // only used during Run.
  const conc::Scope* scope = nullptr;
};

struct Outcome {
  // Standard output (with kMerge, standard error too).
  std::string out;
  // Standard error with kCapture. When `err_dropped` > 0 it holds the first
  // stderr_limit bytes directly followed by the last stderr_limit bytes, and
  // `err_dropped` bytes in between were left out.
  std::string err;
  std::uint64_t err_dropped = 0;
  // How the child ended: its exit status, or the signal that ended it.
  bool signaled = false;
  int exit_status = 0;
  int signal = 0;

  // The exit status, or -1 when a signal ended the child.
  int ExitCode() const { return signaled ? -1 : exit_status; }
  bool Succeeded() const { return !signaled && exit_status == 0; }
};

// Runs `cmd` and waits for it to end, then fills `*out`. Success means the
// child ran and ended (with whatever status; see Outcome). Once the child has
// been started, `*out` tells how it ended also when Run fails (a child killed
// because the scope ended has `signaled` set); when Run fails before starting
// it, `*out` is empty. Failures:
//   - "<quoted name>: executable file not found in $PATH"
//   - "start <program>: <system error text>": the program could not be started
//     (missing, not executable, not a program); "chdir <dir>: ..." for a
//     working directory that cannot be used
//   - a system error from creating pipes or reading them (the child is then
//     killed and reaped)
//   - the scope's failure when Command::scope ended first (see there)
Error Run(const Command& cmd, Outcome* out);

// The path a program name resolves to as Run would find it: `name` itself when
// it contains "/", else the first executable regular file named `name` in PATH.
Error LookPath(const std::string& name, std::string* path);

}  // namespace vellmoor::proc
