#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/testing.h"

namespace vellmoor::testing {

std::string VellmoorBinary() {
  const char* dir = ::getenv("VELLMOOR_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/vellmoor";
}

void FindBuildDirFromBench() {
  if (::getenv("VELLMOOR_BUILD_DIR") != nullptr) return;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  ::setenv("VELLMOOR_BUILD_DIR", std::filesystem::path(self).parent_path().parent_path().c_str(),
           1);
}

namespace {

// The lines of `out`, each without the "15:04:05 " it starts with.
std::vector<std::string> LogLinesOf(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(start, nl - start).substr(std::min<std::size_t>(9, nl - start)));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

Ran RunVellmoor(const std::vector<std::string>& env, const std::vector<std::string>& args,
                proc::Stderr mode, const std::optional<std::string>& input) {
  proc::Command cmd;
  std::optional<TempDir> scratch;
  if (input) {
    // The runner gives its children the null device: a shell in between
    // takes the input from a file instead.
    const std::string in = scratch.emplace().Path("stdin");
    WriteFile(in, *input);
    cmd.argv = {"/bin/sh", "-c", "exec /usr/bin/env -i \"$@\" <\"$0\"", in};
  } else {
    cmd.argv = {"/usr/bin/env", "-i"};
  }
  cmd.argv.insert(cmd.argv.end(), env.begin(), env.end());
  cmd.argv.push_back(VellmoorBinary());
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.stderr_mode = mode;
  Result<proc::Outcome> out = proc::Run(cmd);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  if (!out) return {};
  return {out->ExitCode(), out->out, out->err, LogLinesOf(out->out)};
}

bool ProcessGone(pid_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // An orphan that ended stays a zombie until its new parent reaps it.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  // Unreadable (no /proc here, or gone meanwhile): it existed a moment ago.
  return paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0;
}

bool WaitProcessGone(pid_t pid, std::chrono::milliseconds deadline) {
  return Eventually([pid] { return ProcessGone(pid); }, deadline);
}

}  // namespace vellmoor::testing
