// Running a child program to its end and collecting its output.
//
//   proc::Command cmd;
//   cmd.argv = {"pass", "show", "mail/work"};
//   Result<proc::Outcome> out = proc::Run(cmd, scope);
//   if (!out) ...                  // could not start or run it
//   if (!out->Succeeded()) ...     // ran, but failed or was killed
//
// The program starts from an argument list, never through a shell. A program
// name without "/" is looked up in the directories of PATH (empty entries are
// skipped, not taken as the current directory); a name with "/" is used as it
// is, relative to the child's working directory. Standard input is the null
// device. The child inherits the environment (with PWD naming its working
// directory when one is given) and runs in a process group of its own, the
// group ID being its process ID; signal dispositions and the signal mask are
// reset to their defaults.
//
// Output is gathered with bounded memory: of each stream at most the first and
// the last Capture::keep bytes are kept, the rest counted and dropped, and a
// stream may be set to fail the run once it passes a size. The caller waits
// for the child to end, but not for its output to end: once the child has
// exited, what it wrote is taken and reading stops, even when a process it
// started in the background still holds the output open.
//
// When the scope ends while the child runs, its whole process group is killed
// (SIGKILL); when the scope has ended before, nothing is started.
//
// Every descriptor the runner opens is close-on-exec and closed before Run
// returns, and the child has always been reaped when Run returns.
//
// Thread-safety: Run and LookPath may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/conc/scope.h"

namespace vellmoor::proc {

enum class Stderr {
  kCapture,  // gathered into Outcome::err
  kMerge,    // written into the same pipe as standard output, in order
};

// How one output stream is gathered.
struct Capture {
  // At most the first and the last `keep` bytes are kept. When more was
  // written, the kept text is the first part, a line feed, "... omitting N
  // bytes ...", a line feed and the last part. REQUIRES: keep > 0.
  std::size_t keep = 32 * 1024;
  // When not 0: a stream that passes this many bytes fails the run at once,
  // and the command (its process group) is killed.
  std::size_t fail_above = 0;
};

struct Command {
  // The program, then its arguments. REQUIRES: not empty.
  std::vector<std::string> argv;
  // The child's working directory; empty keeps the caller's. When given, the
  // child's PWD is set to its absolute form (lexically cleaned; symbolic links
  // are not resolved).
  std::string dir;
  Stderr stderr_mode = Stderr::kCapture;
  // Standard output (with kMerge, standard error too).
  Capture out;
  // Standard error with kCapture.
  Capture err;
};

struct Outcome {
  // The kept text of standard output (with kMerge, of both streams), and the
  // number of bytes left out of it.
  std::string out;
  std::uint64_t out_dropped = 0;
  // The same for standard error with kCapture.
  std::string err;
  std::uint64_t err_dropped = 0;
  // How the child ended: its exit status, or the signal that ended it.
  bool signaled = false;
  int exit_status = 0;
  int signal = 0;
  // The scope ended while the child ran, and its process group was killed.
  bool canceled = false;

  // The exit status, or -1 when a signal ended the child.
  int ExitCode() const { return signaled ? -1 : exit_status; }
  bool Succeeded() const { return !signaled && exit_status == 0; }
};

// Runs `cmd`, waits for it to end and tells how it ended. A child killed
// because the scope ended is a success with Outcome::canceled set (and
// normally `signaled`, SIGKILL). Failures (nothing is left running after any
// of them):
//   - "no program given"
//   - "<quoted name>: executable file not found in $PATH"
//   - "chdir <dir>: <system error text>": the working directory cannot be used
//   - the scope's failure when it had ended before the start
//   - "start <program>: <system error text>": the program could not be
//     started (missing, not executable, not a program)
//   - "standard output exceeds N bytes" (or "standard error", or "output" with
//     kMerge): a stream passed its Capture::fail_above
//   - a system error from creating pipes or threads, or from reading
Result<Outcome> Run(const Command& cmd, const conc::Scope& scope = conc::Scope::Background());

// The path a program name resolves to as Run would find it: `name` itself when
// it contains "/", else the first executable regular file named `name` in a
// non-empty entry of PATH. Failure: "<quoted name>: executable file not found
// in $PATH".
Result<std::string> LookPath(const std::string& name);

}  // namespace vellmoor::proc
