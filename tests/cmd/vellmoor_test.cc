// The executable as a user meets it: arguments, environment, exit status and
// what goes to which stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/proc/proc.h"
#include "tests/config/env.h"
#include "tests/support/process.h"

namespace vellmoor {
namespace {

using ::vellmoor::testing::Ran;
using ::vellmoor::testing::RunVellmoor;
using ::vellmoor::testing::VellmoorBinary;

// The log lines without their time of day, which each must start with.
std::vector<std::string> LogLines(const std::string& out) {
  // Each line must begin with a time of day and a space, nine characters that are cut off below.
  static const std::regex kTime("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    // With no further newline, npos - start reaches past the end, so substr takes the rest. A
    // trailing newline ends the loop because start then equals the size.
    const std::size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl - start);
    EXPECT_TRUE(std::regex_search(line, kTime)) << line;
    lines.push_back(line.substr(9));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string Usage() {
  // The usage text names the binary by the path the tests start it with.
  return "Usage: " + VellmoorBinary() +
         " [options]\n\n"
         "Options:\n"
         "  -c <path>  path to configuration file\n"
         "  -v         enable verbose logging\n"
         "  -m         migrate from an older status repository format\n"
         "  -i         index maildir into status repository using U= hints\n"
         "  -h         show this help message\n";
}

// Printed on standard error after a configuration fails to load, as the tests below check.
const std::string kConfigHelp =
    "\nConfiguration file format:\n\n"
    "account example {\n"
    "    server imap.example.com:993\n"
    "    username jane@example.com\n"
    "    password tulip-garden7\n"
    "    local-path ~/Mail/example\n"
    "    max-connections 3  # optional, default: 3\n"
    "}\n\n"
    "See config.example.scfg for a complete example.\n";

const std::vector<std::string> kPlain = {"NO_COLOR="};

TEST(CommandLineTest, Help) {
  // -h ends parsing with help as soon as it is read, so an unknown flag or stray argument after it
  // is never looked at.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-h", "-x"}, {"-hx"}, {"-vh", "extra"}, {"-c", "x", "-h"}}) {
    Ran r = RunVellmoor(kPlain, args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, Usage()) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

TEST(CommandLineTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : {
           // Positional arguments are never accepted, whether a bare dash, an empty string or
           // anything after --. One that comes before -h is reported first.
           Case{{"extra"}, "bad usage"},
           Case{{"--", "-v"}, "bad usage"},
           Case{{"-v", ""}, "bad usage"},
           Case{{"-"}, "bad usage"},
           Case{{"-v", "x", "-h"}, "bad usage"},
           Case{{"-c"}, "-c requires a value"},
           Case{{"-vc"}, "-c requires a value"},
           Case{{"-x", "-h"}, "unknown flag: -x"},
           Case{{"--v"}, "unknown flag: --"},
           Case{{"-é"}, "unknown flag: -é"},
           Case{{"-v\xff"}, "unknown flag: -\uFFFD"},
       }) {
    Ran r = RunVellmoor(kPlain, c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, "Error: " + c.error + "\n\n" + Usage()) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLineTest, ConfigurationPath) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string path;
  };
  // HOME points into a missing directory, so loading always fails after the path is logged.
  const std::vector<std::string> home = {"NO_COLOR=1", "HOME=/nonexistent/h"};
  for (const Case& c : {
           // Without -c, the path is the cleaned XDG configuration directory, or .config under
           // HOME when that variable is unset or empty.
           Case{home, {}, "/nonexistent/h/.config/vellmoor/config.scfg"},
           Case{{"NO_COLOR=", "HOME=/h", "XDG_CONFIG_HOME=cfg//dir/"},
                {},
                "cfg/dir/vellmoor/config.scfg"},
           Case{
               {"NO_COLOR=", "HOME=/h", "XDG_CONFIG_HOME="}, {}, "/h/.config/vellmoor/config.scfg"},
           Case{{"NO_COLOR=", "XDG_CONFIG_HOME=/x"}, {}, "/x/vellmoor/config.scfg"},
           Case{home, {"-c", "-v"}, "-v"},
           Case{home, {"-cv"}, "v"},
           Case{home, {"-ch"}, "h"},
           Case{home, {"-c=/tmp/x.scfg"}, "/tmp/x.scfg"},
           Case{home, {"-vc=p"}, "p"},
           Case{home, {"-c==x"}, "\"=x\""},  // quoted for its "="
           Case{home, {"-c", "a", "-c", "b"}, "b"},
           Case{home, {"-c", "~/x/../y"}, "~/x/../y"},
           Case{home, {"-c", ""}, "/nonexistent/h/.config/vellmoor/config.scfg"},
           Case{home, {"-c="}, "/nonexistent/h/.config/vellmoor/config.scfg"},
           Case{home, {"-c", "a", "-c="}, "/nonexistent/h/.config/vellmoor/config.scfg"},
       }) {
    // A value after -c is taken as written, even one that looks like a flag, with no ~ expansion.
    // The text after -c= or after -c in a group is the value, the last -c wins, and an empty value
    // falls back to the default path.
    Ran r = RunVellmoor(c.env, c.args);
    std::vector<std::string> lines = LogLines(r.out);
    // Every case ends the same way: the path is logged, then opening fails, then the configuration
    // help goes to standard error.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "INF Loading configuration path=" + c.path);
    EXPECT_TRUE(lines[1].starts_with(
        "ERR Failed to load configuration error=\"failed to open config file: open "))
        << lines[1];
    EXPECT_EQ(r.err, kConfigHelp);
    EXPECT_EQ(r.status, 1);
  }
}

TEST(CommandLineTest, NoHomeDirectory) {
  // With neither HOME nor a usable XDG setting there is no default path, and that error comes
  // without the configuration help.
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"NO_COLOR="}, {"NO_COLOR=", "HOME=", "XDG_CONFIG_HOME="}}) {
    Ran r = RunVellmoor(env, {});
    EXPECT_EQ(LogLines(r.out),
              std::vector<std::string>{
                  "ERR Failed to determine home directory error=\"$HOME is not defined\""});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(CommandLineTest, LoadFailureLogsThenPrintsHelp) {
  config::TempDir dir;
  const std::string path = dir.path() + "/bad.scfg";
  std::ofstream(path) << "account a {\n  password x\n}\n";
  // kMerge sends standard error into the same captured stream, so the help can be checked to
  // follow the log line.
  Ran r = RunVellmoor(kPlain, {"-c", path}, proc::Stderr::kMerge);
  EXPECT_EQ(r.status, 1);
  // The error text is quoted in the log, so its own quotes arrive escaped.
  const std::string log_line =
      "ERR Failed to load configuration error=\"decoding configuration file: line 2, directive "
      "\\\"password\\\": unknown directive\"\n";
  const std::size_t at = r.out.find(log_line);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + log_line.size()), kConfigHelp);
}

// Whoever reads the log may go away: its writes then fail, and vellmoor goes
// on (here to fail to load a configuration that does not exist and to say so
// on standard error) instead of being killed by SIGPIPE.
TEST(CommandLineTest, AClosedLogPipeDoesNotEndIt) {
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::close(out[0]);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_adddup2(&files, err[1], 2);
  // As a shell would start it, whatever this process does with SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // SIGPIPE is set back to its default action in the child, so an unguarded write would end it.
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string binary = VellmoorBinary(), flag = "-c", config = "/nonexistent/config.scfg";
  char* argv[] = {binary.data(), flag.data(), config.data(), nullptr};
  std::string no_color = "NO_COLOR=";
  char* envp[] = {no_color.data(), nullptr};
  pid_t pid = 0;
  // argv[0] is a path, so posix_spawn runs it as is; the environment holds only the colour
  // setting.
  const int spawned = ::posix_spawn(&pid, argv[0], &files, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_EQ(spawned, 0);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A death by SIGPIPE would fail here and report the signal.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(said, kConfigHelp);
}

TEST(CommandLineTest, Colour) {
  // Colour unless NO_COLOR or NO_COLOUR is present, whatever its value.
  struct Case {
    std::vector<std::string> env;
    bool colour;
  };
  for (const Case& c :
       {Case{{"HOME=/h"}, true}, Case{{"HOME=/h", "NO_COLOR="}, false},
        Case{{"HOME=/h", "NO_COLOUR="}, false}, Case{{"HOME=/h", "NO_COLOR=0"}, false}}) {
    Ran r = RunVellmoor(c.env, {});
    // Escape sequences must appear in the log only when colour is on, and never on standard error.
    EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, c.colour) << c.env.back();
    EXPECT_EQ(r.err.find("\x1b["), std::string::npos);
  }
  Ran r = RunVellmoor({"HOME=/h"}, {});
  // With colour on, only the level word is wrapped in escape codes.
  EXPECT_NE(r.out.find("\x1b[92mINF\x1b[0m Loading configuration"), std::string::npos) << r.out;
}

TEST(CommandLineTest, Modes) {
  config::TempDir dir;
  const std::string path = dir.path() + "/config.scfg";
  // Two accounts, but only the first appears in each run, because its failure is the last line
  // logged.
  std::ofstream(path) << "account first {\n server 127.0.0.1:1\n local-path /m\n disable-tls\n}\n"
                         "account second {\n server 127.0.0.1:1\n local-path /n\n}\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    std::string err;              // standard error
    bool last_is_prefix = false;  // the last line only begins with the last one given
  };
  const std::string loading = "INF Loading configuration path=" + path;
  const std::string prompt =
      "\nWARNING: Ensure that no version of Vellmoor is currently operating on any local "
      "Maildir.\nPress Enter to continue...";
  // Standard input is the null device: the migration's confirmation fails.
  const std::vector<std::string> migration = {
      loading, "INF Running status database schema migration.",
      "INF Starting migration for account account=first",
      "ERR Migration failed account=first error=\"failed to read confirmation (is stdin "
      "available?): EOF\""};
  for (const Case& c : {
           // -mc takes the following argument as the path, and -m also takes over when given
           // together with -i, as the second case shows.
           Case{{"-mc", path}, migration, prompt},
           Case{{"-vmi", "-c", path}, migration, prompt},
           Case{{"-i", "-c", path},
                {loading, "INF Indexing status from local Maildir",
                 "INF Indexing from local Maildir account=first",
                 "WRN Connecting to IMAP server (without TLS) server=127.0.0.1:1",
                 "ERR Indexing failed account=first error=\"failed to connect to IMAP: failed to "
                 "connect: "},
                "",
                true},
       }) {
    // The state directory is the temporary one, so the runs never touch a real status database.
    Ran r = RunVellmoor({"NO_COLOR=", "XDG_STATE_HOME=" + dir.path()}, c.args);
    std::vector<std::string> lines = LogLines(r.out);
    // The connection error's text varies, so only its start is compared, and it is then replaced
    // by the expected line.
    if (c.last_is_prefix && lines.size() == c.lines.size()) {
      EXPECT_TRUE(lines.back().starts_with(c.lines.back())) << lines.back();
      lines.back() = c.lines.back();
    }
    EXPECT_EQ(lines, c.lines) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace vellmoor
