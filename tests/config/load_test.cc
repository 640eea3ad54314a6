/*
 * Checks config Load end to end. Each case writes a text to a temporary file, loads it, and
 * compares either the error message or a one-line dump per account. The cases pin down the
 * directive syntax, the rules on repeats and parameter counts, the range of max-connections, path
 * and command expansion, and that decoding comes before validation. They also fix the defaults: 3
 * connections, TLS on. Further tests cover file-level failures, the example configuration in the
 * source tree, and compiling ignore patterns.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "src/config/config.h"
#include "tests/config/env.h"

namespace vellmoor::config {
namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  // An empty vector gives "[]".
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out + "]";
}

// Every field of an account in one line.
std::string Dump(const Account& a) {
  std::vector<std::string> ignore;
  for (const config::Ignore& i : a.Ignore) ignore.push_back(i.Value);
  // Fields are joined by |, in this order: name, server, username, password command, local path,
  // post-sync command, max connections, ignore patterns, and tls or plain from UseTLS.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", a.Name, a.Server, a.Username,
                     Join(a.PasswordCmd), a.LocalPath, Join(a.PostSyncCmd), a.MaxConnections,
                     Join(ignore), a.UseTLS() ? "tls" : "plain");
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", "/home/u/");
    env_.Set("MAILROOT", "~/m");
    env_.Unset("UNSET");
  }

  // Loads `text` from a file; the accounts dumped one per line, or the failure.
  std::string LoadText(const std::string& text) {
    const std::string path = dir_.path() + "/config.scfg";
    // The temporary stream closes at the end of this statement, so the text is on disk before Load
    // reads it; trunc lets each case replace the last.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    Result<Config> cfg = Load(path);
    if (!cfg) return cfg.error().Message();
    std::string out;
    // Accounts are joined by newlines, in file order.
    for (const Account& a : cfg->Accounts) out += (out.empty() ? "" : "\n") + Dump(a);
    return out;
  }

  ScopedEnv env_;
  TempDir dir_;
};

// name labels a failing case; want is the whole expected LoadText result, dump or message.
struct Case {
  const char* name;
  std::string text;
  std::string want;
};

// A minimal valid account body around one line under test.
std::string With(const std::string& line) {
  return "account a {\n server s:1\n local-path /m\n " + line + "\n}\n";
}

TEST_F(LoadTest, Cases) {
  // In AllKeys, single quotes group 'mail/acct one' into one argument, $UNSET becomes an empty
  // argument rather than vanishing, and +4 is accepted. The second account shows the defaults. A
  // max-connections of 0 also yields 3, while 1 and negatives fail the minimum of 2. Any value
  // above 100 fails the maximum, even past the int range. 0x10 and values past the 64-bit range
  // already fail at decoding. A trailing # comment counts as extra parameters. Empty blocks on
  // keys are accepted, but children are not.
  const Case cases[] = {
      {"Empty", "", "no accounts configured"},
      {"OnlyComments", "# a\n  # b {\n", "no accounts configured"},
      {"AllKeys",
       "account work {\n"
       "  server imap.example.com:993\n"
       "  username jane@example.com\n"
       "  password-cmd pass show 'mail/acct one'\n"
       "  local-path ~/Mail\n"
       "  post-sync-cmd ~/bin/hook $UNSET \"${MAILROOT}\"\n"
       "  max-connections +4\n"
       "  ignore ^Junk$\n"
       "  ignore \"Arch ive\"\n"
       "  disable-tls\n"
       "}\n"
       "account second {\n server s2:143\n local-path /x\n}\n",
       "work|imap.example.com:993|jane@example.com|[pass,show,mail/acct one]|/home/u/Mail|"
       "[/home/u/bin/hook,,/home/u/m]|4|[^Junk$,Arch ive]|plain\n"
       "second|s2:143||[]|/x|[]|3|[]|tls"},
      {"DuplicateNamesAllowed",
       "account a {\n server s\n local-path /m\n}\n"
       "account a {\n server s\n local-path /n\n}\n",
       "a|s||[]|/m|[]|3|[]|tls\na|s||[]|/n|[]|3|[]|tls"},
      {"UsernameWithoutServer", "account a {\n username u@x\n local-path /m\n}\n",
       "a||u@x|[]|/m|[]|3|[]|tls"},
      {"EmptyBlockOnKey", "account a {\n server s {\n }\n local-path /m\n disable-tls {\n }\n}\n",
       "a|s||[]|/m|[]|3|[]|plain"},
      {"MaxConnectionsZero", With("max-connections 0"), "a|s:1||[]|/m|[]|3|[]|tls"},
      {"MaxConnectionsOne", With("max-connections 1"),
       "max-connections must be at least 2 (1 for NOTIFY + 1 worker)"},
      {"MaxConnectionsNegative", With("max-connections -5"),
       "max-connections must be at least 2 (1 for NOTIFY + 1 worker)"},
      {"MaxConnectionsHex", With("max-connections 0x10"),
       "decoding configuration file: line 4, directive \"max-connections\", parameter 1: invalid "
       "int parameter: parsing \"0x10\": invalid syntax"},
      {"MaxConnectionsTooBig", With("max-connections 9223372036854775808"),
       "decoding configuration file: line 4, directive \"max-connections\", parameter 1: invalid "
       "int parameter: parsing \"9223372036854775808\": value out of range"},
      // Every connection but one is a worker with threads of its own: a value
      // past any server's limit would start no worker (as an int) or exhaust the
      // threads the system allows.
      {"MaxConnectionsLargestAllowed", With("max-connections 100"), "a|s:1||[]|/m|[]|100|[]|tls"},
      {"MaxConnectionsAboveLimit", With("max-connections 101"),
       "max-connections must be at most 100"},
      {"MaxConnectionsLargest", With("max-connections 9223372036854775807"),
       "max-connections must be at most 100"},
      {"MaxConnectionsPastInt", With("max-connections 4294967298"),
       "max-connections must be at most 100"},
      {"MaxConnectionsComment", With("max-connections 3 # optional"),
       "decoding configuration file: line 4, directive \"max-connections\": directive requires "
       "exactly one parameter"},
      {"NeitherServerNorUsername", "account lonely {\n local-path /m\n}\n",
       "account lonely: at least one of server or username is required"},
      {"RelativeLocalPath", "account a {\n server s:1\n local-path relative/dir\n}\n",
       "local-path must be absolute after expansion (got: relative/dir)"},
      {"MissingLocalPath", "account a {\n server s\n}\n",
       "local-path must be absolute after expansion (got: )"},
      {"LocalPathHomeOnly", "account a {\n server s\n local-path ~\n}\n",
       "a|s||[]|/home/u/|[]|3|[]|tls"},
      {"LocalPathUnsetVariable", "account a {\n server s\n local-path $UNSET/Mail\n}\n",
       "a|s||[]|/Mail|[]|3|[]|tls"},
      {"LocalPathVariableWithTilde", "account a {\n server s\n local-path ${MAILROOT}\n}\n",
       "a|s||[]|/home/u/m|[]|3|[]|tls"},
      {"LocalPathNotCleaned", "account a {\n server s\n local-path /a//b/../c\n}\n",
       "a|s||[]|/a//b/../c|[]|3|[]|tls"},
      {"LocalPathUnknownUser", "account a {\n server s\n local-path ~nobody-here/x\n}\n",
       "expanding local-path ~nobody-here/x: failed to lookup user \"nobody-here\": user: unknown "
       "user nobody-here"},
      {"PasswordCmdUnknownUser", With("password-cmd ~nobody-here"),
       "expanding password-cmd parameters: expanding command parameter \"~nobody-here\": failed to "
       "lookup user \"nobody-here\": user: unknown user nobody-here"},
      {"PostSyncCmdUnknownUser", With("post-sync-cmd run ~nobody-here/x"),
       "expanding post-sync-cmd parameters: expanding command parameter \"~nobody-here/x\": failed "
       "to lookup user \"nobody-here\": user: unknown user nobody-here"},
      {"DisableTLSWithParameter", With("disable-tls yes"),
       "decoding configuration file: line 4, directive \"disable-tls\": directive requires zero "
       "parameters"},
      {"RepeatedServer", With("server t:2"),
       "decoding configuration file: line 4, directive \"server\": directive must not be specified "
       "more than once"},
      {"RepeatedPasswordCmd", With("password-cmd a\n password-cmd"),
       "decoding configuration file: line 5, directive \"password-cmd\": directive must not be "
       "specified more than once"},
      {"PasswordIsNoKey", With("password secret"),
       "decoding configuration file: line 4, directive \"password\": unknown directive"},
      {"UnknownTopLevel", "server s\n",
       "decoding configuration file: line 1, directive \"server\": unknown directive"},
      {"UsernameTwoParameters", With("username a b"),
       "decoding configuration file: line 4, directive \"username\": directive requires exactly "
       "one parameter"},
      {"IgnoreWithoutPattern", With("ignore"),
       "decoding configuration file: line 4, directive \"ignore\": directive requires exactly one "
       "parameter"},
      {"ChildOfServer", "account a {\n server s {\n  x\n }\n}\n",
       "decoding configuration file: line 4, directive \"server\": directive requires zero "
       "children"},
      {"ChildOfIgnore", With("ignore x {\n  y 1\n }"),
       "decoding configuration file: line 5, directive \"y\": unknown directive"},
      {"AccountWithoutNameReportedAtClose", "account {\n server s\n local-path /m\n\n\n\n\n\n}\n",
       "decoding configuration file: line 9, directive \"account\": directive requires exactly one "
       "parameter"},
      {"AccountWithoutBlock", "account bare\n",
       "account bare: at least one of server or username is required"},
      {"CloseBraceWithSpace", "account a {\n server s\n} ",
       "decoding configuration file: line 1: unterminated block"},
      {"SyntaxError", With("username \"open"),
       "decoding configuration file: line 4: unterminated quoted string"},
      // The whole file is decoded before the first account is validated.
      {"DecodingBeforeValidation", "account a {\n}\naccount b {\n bogus\n}\n",
       "decoding configuration file: line 4, directive \"bogus\": unknown directive"},
      {"FirstAccountFailsFirst", "account a {\n}\naccount b {\n server s\n}\n",
       "account a: at least one of server or username is required"},
      // Patterns are compiled later, not at load.
      {"BadPatternLoads", With("ignore ("), "a|s:1||[]|/m|[]|3|[(]|tls"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoadText(c.text), c.want) << c.name;
}

TEST_F(LoadTest, FileFailures) {
  EXPECT_EQ(
      Load(dir_.path() + "/missing").error().Message(),
      "failed to open config file: open " + dir_.path() + "/missing: no such file or directory");
  // The open failure wraps ErrNotExist, so callers can test for a missing file with Is.
  EXPECT_TRUE(Is(Load(dir_.path() + "/missing").error(), ErrNotExist));
  // A directory opens without error and fails only when read.
  EXPECT_EQ(Load(dir_.path()).error().Message(),
            "decoding configuration file: read " + dir_.path() + ": is a directory");
  // The 70,000-byte server line is past the limit of 65535 bytes per line.
  EXPECT_EQ(LoadText("account a {\n server " + std::string(70000, 'x') + "\n}\n"),
            "decoding configuration file: line 2: line too long (more than 65535 bytes)");
}

TEST_F(LoadTest, ExampleFileIsValid) {
  // MAILDIR_ROOT is set before loading, and each account's patterns are compiled here, because
  // Load does not compile them.
  env_.Set("MAILDIR_ROOT", "/srv/mail");
  Result<Config> cfg = Load(VELLMOOR_SOURCE_DIR "/config.example.scfg");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_GE(cfg->Accounts.size(), 1u);
  for (const Account& a : cfg->Accounts) {
    Result<Regexes> re = a.IgnoreRegexes();
    EXPECT_TRUE(re) << a.Name << ": " << re.error().Message();
  }
}

TEST(IgnoreRegexesTest, CompilesInOrderWithDefaultFlags) {
  Account a;
  // No ignore entries give an empty list, not a failure.
  EXPECT_TRUE(a.IgnoreRegexes()->empty());
  a.Ignore = {{"^Junk$"}, {"spam"}};
  Result<Regexes> re = a.IgnoreRegexes();
  ASSERT_TRUE(re);
  ASSERT_EQ(re->size(), 2u);
  EXPECT_EQ((*re)[1]->pattern(), "spam");
  EXPECT_FALSE(re2::RE2::PartialMatch("Spam", *(*re)[1]));         // case-sensitive
  EXPECT_TRUE(re2::RE2::PartialMatch("Lists/spam/x", *(*re)[1]));  // not anchored

  a.Ignore.push_back({"("});
  a.Ignore.push_back({"["});
  // Only the first bad pattern, "(", is reported; "[" after it is not.
  EXPECT_EQ(a.IgnoreRegexes().error().Message(), "failed to parse ignore regex: missing ): (");
}

}  // namespace
}  // namespace vellmoor::config
