/*
 * Table tests for expandPath and expandCmdArgs under a controlled environment. They cover $NAME
 * and ${NAME} substitution, tilde forms resolving to HOME or another user's home, which results
 * get cleaned, and the failure messages for unknown users and a missing or empty HOME.
 */
#include <gtest/gtest.h>

#include "src/config/config.h"
#include "tests/config/env.h"

namespace vellmoor::config {
namespace {

class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", "/home/u/");
    env_.Set("A", "va");
    env_.Set("A_B", "vab");
    // Since $12 gives one2, a digit name takes a single character after the $.
    env_.Set("1", "one");
    env_.Set("*", "star");
    env_.Set("REF", "$A");
    env_.Set("TILDE", "~/m");
    env_.Set("EMPTY", "");
    env_.Set("E", "q=v");
    env_.Unset("UNSET");
    // With "$" unset, "$$" expands to nothing.
    env_.Unset("$");
  }
  ScopedEnv env_;
};

TEST_F(ExpandTest, Expands) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           // A tilde form is cleaned (double slashes, . and .. removed, trailing slash dropped)
           // except bare ~, which gives HOME exactly as set. A path without a leading tilde is
           // left as written, and a ~ past the start is literal. A substituted value is not
           // substituted again ($REF), yet a leading tilde in it is still expanded ($TILDE).
           Case{"plain/text", "plain/text"},
           Case{"$A/x", "va/x"},
           Case{"$A_B-$A", "vab-va"},
           Case{"${A}B", "vaB"},
           Case{"$1x", "onex"},
           Case{"$12", "one2"},
           Case{"${*}|$*", "star|star"},
           Case{"$$", ""},
           Case{"a${}b", "ab"},
           Case{"x${A", "xA"},
           Case{"${A B}", ""},
           Case{"${E=q}", ""},  // no variable is named E=q
           Case{"a$", "a$"},
           Case{"a$%b", "a$%b"},
           Case{"$UNSET/Mail", "/Mail"},
           Case{"[$EMPTY]", "[]"},
           Case{"$REF", "$A"},  // a value is not expanded again
           Case{"~", "/home/u/"},
           Case{"~/", "/home/u"},
           Case{"~/x//y/./../z/", "/home/u/x/z"},
           Case{"$TILDE", "/home/u/m"},
           Case{"a~/b", "a~/b"},
           Case{"/a//b/../c", "/a//b/../c"},
           Case{"~root", "/root"},
           Case{"~root/", "/root"},
           Case{"~root/a//b", "/root/a/b"},
       }) {
    Result<std::string> got = expandPath(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST_F(ExpandTest, Failures) {
  Result<std::string> got = expandPath("~nobody-here/Mail");
  EXPECT_EQ(got.error().Message(),
            "failed to lookup user \"nobody-here\": user: unknown user nobody-here");

  env_.Unset("HOME");
  for (const char* in : {"~", "~/x", "$TILDE"}) {
    EXPECT_EQ(expandPath(in).error().Message(),
              "failed to get home directory: $HOME is not defined")
        << in;
  }
  env_.Set("HOME", "");
  // An empty HOME fails just as an unset one does.
  EXPECT_FALSE(expandPath("~"));
  // Neither a plain path nor another user's home needs HOME.
  EXPECT_EQ(*expandPath("/x"), "/x");
  EXPECT_EQ(*expandPath("~root/x"), "/root/x");
}

TEST_F(ExpandTest, CommandArguments) {
  // Each argument is expanded on its own: "$A b" stays one argument, the empty argument is kept,
  // and quotes stay literal.
  Result<std::vector<std::string>> got = expandCmdArgs({"~/bin/p", "show", "$A b", "", "'q'"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"/home/u/bin/p", "show", "va b", "", "'q'"}));
  EXPECT_TRUE(expandCmdArgs({})->empty());
  // The first failing argument stops the expansion, and its text is quoted in the message; the
  // later bad one is not reported.
  EXPECT_EQ(expandCmdArgs({"ok", "~nobody-here/x", "~nobody-else"}).error().Message(),
            "expanding command parameter \"~nobody-here/x\": failed to lookup user "
            "\"nobody-here\": user: unknown user nobody-here");
}

}  // namespace
}  // namespace vellmoor::config
