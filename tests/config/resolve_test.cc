/*
 * Tests Account::ResolvePassword and Account::ResolveServer. The password cases run shell scripts
 * as the password command and check trimming, exit status and stderr reporting, output limits,
 * cancellation through the scope, and how the program is found on PATH. The server cases use a
 * fake SRV resolver. They check that a configured server is kept, that discovery asks for
 * _imaps._tcp under the username's domain, and the failure messages when discovery cannot or must
 * not run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "src/config/config.h"
#include "tests/config/env.h"

namespace vellmoor::config {
namespace {

// An account whose password command is a shell script.
Account WithScript(const std::string& script) {
  Account a;
  a.Username = "u";
  // Running through sh -c lets each case be a single script string.
  a.PasswordCmd = {"sh", "-c", script};
  return a;
}

TEST(ResolvePasswordTest, Outcomes) {
  struct Case {
    const char* name;
    std::string script;
    std::string password;  // the password, or the failure's text
  };
  // Stdout is trimmed at both ends only, non-ASCII white space included. On a non-zero exit,
  // stdout is dropped and stderr is appended as it stands, trailing newline kept. A death by
  // signal reports exit code -1. The command's stdin is empty, so read gets an empty line.
  const Case cases[] = {
      {"TrimsOuterWhiteSpaceOnly", "printf '  two words \\n'", "two words"},
      {"TrimsUnicodeWhiteSpace", "printf '\\302\\240\\342\\200\\203pw\\342\\200\\250\\t\\r\\n'",
       "pw"},
      {"OnlyWhiteSpace", "printf ' \\n\\t'", "password-cmd returned empty password"},
      {"NothingPrinted", "true", "password-cmd returned empty password"},
      {"ExitStatusWithStderr", "echo secret; echo 'no key' >&2; exit 3",
       "password-cmd failed with exit code 3: no key\n"},
      {"ExitStatusWithoutStderr", "exit 1", "password-cmd failed with exit code 1: "},
      {"Signal", "kill -KILL $$", "password-cmd failed with exit code -1: "},
      {"StdinIsEmpty", "read line; echo \"[$line]\"", "[]"},
  };
  for (const Case& c : cases) {
    Account a = WithScript(c.script);
    Error err = a.ResolvePassword(conc::Scope::Background());
    // On success the password is left in a.Password.
    EXPECT_EQ(err ? err.Message() : a.Password, c.password) << c.name;
  }
}

TEST(ResolvePasswordTest, StderrKeptAtBothEnds) {
  // 70,000 bytes: "A" x 32,768, "B" x 4,464, "C" x 32,768.
  Account a = WithScript(
      "head -c 32768 /dev/zero | tr '\\0' A >&2; head -c 4464 /dev/zero | tr '\\0' B >&2; "
      "head -c 32768 /dev/zero | tr '\\0' C >&2; exit 2");
  // Stderr past 65,536 bytes keeps its first and last 32,768 bytes and counts the middle: 70,000 -
  // 65,536 = 4,464 omitted.
  EXPECT_EQ(a.ResolvePassword(conc::Scope::Background()).Message(),
            "password-cmd failed with exit code 2: " + std::string(32768, 'A') +
                "\n... omitting 4464 bytes ...\n" + std::string(32768, 'C'));
}

// A command that prints without end is stopped at 1 MiB instead of filling the
// memory; one that hangs is killed when the scope ends, so that a shutdown is
// not held up by it.
TEST(ResolvePasswordTest, RunawayCommands) {
  // yes prints without end, so the output cap is what ends the call.
  Account a = WithScript("yes");
  EXPECT_EQ(a.ResolvePassword(conc::Scope::Background()).Message(),
            "password-cmd failed: standard output exceeds 1048576 bytes");

  TempDir dir;
  // The touched file shows that the command is running, and exec makes the sleeping process the
  // one that gets killed.
  a = WithScript("touch " + dir.Path("started") + "; exec sleep 1000");
  const conc::Scope scope = conc::Scope::Background().Child();
  std::thread canceller([&] {
    // Polls every 2 ms, so the cancel lands only after the command has started.
    while (::access(dir.Path("started").c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    scope.Cancel();
  });
  Error err = a.ResolvePassword(scope);
  canceller.join();
  EXPECT_EQ(err.Message(), "password-cmd failed: context canceled");
  EXPECT_TRUE(Is(err, conc::ErrCanceled));

  // An ended scope starts nothing.
  ::unlink(dir.Path("started").c_str());
  EXPECT_EQ(a.ResolvePassword(scope).Message(), "password-cmd failed: context canceled");
  // The marker was removed and is not created again, so no process ran on the ended scope.
  EXPECT_NE(::access(dir.Path("started").c_str(), F_OK), 0);
}

TEST(ResolvePasswordTest, NoCommandRunWithoutUsername) {
  TempDir dir;
  const std::string marker = dir.path() + "/ran";
  Account a = WithScript("touch " + marker + "; echo pw");
  a.Username.clear();
  a.Password = "stale";
  // Without a username there is no error, the stale password is cleared, and the command never
  // runs.
  EXPECT_FALSE(a.ResolvePassword(conc::Scope::Background()));
  EXPECT_EQ(a.Password, "");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(ResolvePasswordTest, StartFailures) {
  Account a;
  a.Username = "u";
  // A username with no password command is an error.
  EXPECT_EQ(a.ResolvePassword(conc::Scope::Background()).Message(), "password-cmd not configured");

  ScopedEnv env;
  env.Set("PATH", "/nonexistent-dir");
  a.PasswordCmd = {"sh", "-c", "echo pw"};
  EXPECT_EQ(a.ResolvePassword(conc::Scope::Background()).Message(),
            "password-cmd failed: \"sh\": executable file not found in $PATH");
  a.PasswordCmd = {"/nonexistent-dir/prog"};
  EXPECT_EQ(a.ResolvePassword(conc::Scope::Background()).Message(),
            "password-cmd failed: start /nonexistent-dir/prog: no such file or directory");
  // An empty PATH entry is not the current directory.
  TempDir dir;
  std::ofstream(dir.Path("pw-here")) << "#!/bin/sh\necho pw\n";
  ::chmod(dir.Path("pw-here").c_str(), 0700);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // PATH has empty entries and pw-here sits in the current directory, yet the look-up still fails.
  env.Set("PATH", ":/nonexistent-dir:");
  a.PasswordCmd = {"pw-here"};
  EXPECT_EQ(a.ResolvePassword(conc::Scope::Background()).Message(),
            "password-cmd failed: \"pw-here\": executable file not found in $PATH");
  // Restores the working directory so the later calls and tests see the old one.
  ASSERT_EQ(::chdir(cwd), 0);
  // With "/" no look-up is needed.
  a.PasswordCmd = {"/bin/sh", "-c", "echo pw"};
  EXPECT_FALSE(a.ResolvePassword(conc::Scope::Background()));
  EXPECT_EQ(a.Password, "pw");
}

// A resolver that records its calls and answers from a table.
struct FakeResolver {
  std::vector<std::string> asked;
  // By default the resolver answers with no records and no failure.
  Result<std::vector<discovery::SrvRecord>> answer = std::vector<discovery::SrvRecord>{};

  discovery::Resolver Get() {
    // Captures this, so the FakeResolver must outlive every resolver taken from it; each call
    // records the name and returns a copy of answer.
    return [this](const conc::Scope&, const std::string& name) {
      asked.push_back(name);
      return answer;
    };
  }
};

TEST(ResolveServerTest, ConfiguredServerIsKept) {
  FakeResolver dns;
  Account a;
  a.Server = "not even:a:host";
  a.Username = "no at sign";
  a.DisableTLS = true;
  // A configured server is kept as written, with no look-up, even when it is malformed and TLS is
  // off.
  EXPECT_FALSE(a.ResolveServer(conc::Scope::Background(), dns.Get()));
  EXPECT_EQ(a.Server, "not even:a:host");
  EXPECT_TRUE(dns.asked.empty());
}

TEST(ResolveServerTest, Discovery) {
  FakeResolver dns;
  dns.answer = std::vector<discovery::SrvRecord>{{"mail.example.com.", 993, 0, 0}};
  Account a;
  a.Username = "jane@example.com";
  ASSERT_FALSE(a.ResolveServer(conc::Scope::Background(), dns.Get()));
  // The target's trailing dot is dropped and the port is appended after a colon.
  EXPECT_EQ(a.Server, "mail.example.com:993");
  EXPECT_EQ(dns.asked, std::vector<std::string>{"_imaps._tcp.example.com"});

  // A second call keeps what the first found.
  dns.answer = std::vector<discovery::SrvRecord>{{"other.", 1, 0, 0}};
  // Server is set now, so, as in ConfiguredServerIsKept, the new answer is not used.
  ASSERT_FALSE(a.ResolveServer(conc::Scope::Background(), dns.Get()));
  EXPECT_EQ(a.Server, "mail.example.com:993");
}

TEST(ResolveServerTest, Failures) {
  FakeResolver dns;
  Account a;
  EXPECT_EQ(a.ResolveServer(conc::Scope::Background(), dns.Get()).Message(),
            "cannot discover server: username is required for SRV lookup");
  a.Username = "jane@example.com";
  a.DisableTLS = true;
  // Discovery without TLS is refused before any look-up, as dns.asked shows.
  EXPECT_EQ(a.ResolveServer(conc::Scope::Background(), dns.Get()).Message(),
            "service discovery without TLS is wildly insecure");
  EXPECT_TRUE(dns.asked.empty());

  a.DisableTLS = false;
  const Error boom = Sentinel("boom");
  dns.answer = Fail(boom);
  Error err = a.ResolveServer(conc::Scope::Background(), dns.Get());
  EXPECT_EQ(err.Message(),
            "failed to discover server for jane@example.com: SRV lookup failed for "
            "_imaps._tcp.example.com: boom");
  // The wrapping keeps boom's identity for Is, and Server stays empty.
  EXPECT_TRUE(Is(err, boom));
  EXPECT_EQ(a.Server, "");
}

}  // namespace
}  // namespace vellmoor::config
