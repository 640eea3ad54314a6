/*
 * Checks the maildir file-name rules without touching a mail folder: reading a UID and flag
 * letters from a name, cutting the unique prefix, turning flags into letters, rewriting a name for
 * a flag change, and generating new names. Each function gets a table of cases. ParseFilename's
 * table also drives ExtractTentativeUID, so the two UID readers must agree. Generated names are
 * matched against a regular expression and read back through the parser. FixedRandomEnv pins or
 * fails the random source so the random part and its error path can be checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>

#include "src/maildir/maildir.h"

namespace vellmoor::maildir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kSeen = "\\Seen", kAnswered = "\\Answered", kFlagged = "\\Flagged",
                  kDeleted = "\\Deleted", kDraft = "\\Draft";

TEST(FilenameTest, ParseFilename) {
  struct Case {
    std::string name;
    std::optional<UID> uid;
    flags::FlagList flags;
  };
  // In these cases leading spaces, a tab and a non-breaking space are skipped but a newline is
  // not. A sign or no digits gives no UID. Digits stop at the first non-digit, so "0x10" gives 0
  // and "12abc" gives 12. A value above 4294967295 gives none, and the first ",U=" wins.
  const Case cases[] = {
      {"987.5c0e7a12,U=42:2,FS", 42, {kFlagged, kSeen}},
      {"987.5c0e7a12", std::nullopt, {}},
      {"1700000000.M1P2.host:2,S", std::nullopt, {kSeen}},
      // The UID text.
      {"x,U=0:2,", 0, {}},
      {"x,U=12abc:2,", 12, {}},
      {"x,U= 7:2,", 7, {}},
      {"x,U=\t7", 7, {}},
      {"x,U=\u00a07", 7, {}},
      {"x,U=\n7", std::nullopt, {}},
      {"x,U=+5", std::nullopt, {}},
      {"x,U=-5", std::nullopt, {}},
      {"x,U=abc", std::nullopt, {}},
      {"x,U=", std::nullopt, {}},
      {"x,U=:2,S", std::nullopt, {kSeen}},
      {"x,U=4294967295", 4294967295u, {}},
      {"x,U=4294967296", std::nullopt, {}},
      {"x,U=99999999999999999999999", std::nullopt, {}},
      {"x,U=00042", 42, {}},
      {"x,U=0x10", 0, {}},
      {"x,U=1_000", 1, {}},
      {"x,U=5,U=6", 5, {}},
      {"a,U=42,S=1234:2,S", 42, {kSeen}},
      {"x:2,S,U=5", 5, {kSeen}},
      // The flag letters.
      {"x:2,SS", std::nullopt, {kSeen, kSeen}},
      {"x:2,TSRFD", std::nullopt, {kDeleted, kSeen, kAnswered, kFlagged, kDraft}},
      {"x:2,sa", std::nullopt, {}},
      {"x:2,S:2,T", std::nullopt, {kSeen, kDeleted}},
      {"x:2,\xc3\x89S\xff", std::nullopt, {kSeen}},
      {"x:2S", std::nullopt, {}},
  };
  // The same expected UID checks both readers, so a change to one that the other lacks fails here.
  for (const Case& c : cases) {
    ParsedFilename p = Maildir::parseFilename(c.name);
    EXPECT_EQ(p.uid, c.uid) << c.name;
    EXPECT_EQ(p.flags, c.flags) << c.name;
    EXPECT_EQ(Maildir::ExtractTentativeUID(c.name), c.uid) << c.name;
  }
}

TEST(FilenameTest, ExtractUniquePrefix) {
  // The prefix ends at the first ":2,", so "x:2,S:2,T" gives "x". "x:2" has no comma and stays
  // whole, and a name that starts with the info gives "".
  const std::pair<std::string, std::string> cases[] = {
      {"987.5c0e7a12,U=42:2,FS", "987.5c0e7a12,U=42"},
      {"987.5c0e7a12,U=42:2,", "987.5c0e7a12,U=42"},
      {"no-info", "no-info"},
      {"x:2,S:2,T", "x"},
      {"x:2", "x:2"},
      {":2,S", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ExtractUniquePrefix(name), want) << name;
}

TEST(FilenameTest, FormatFlagsSortsLettersAndIgnoresOtherFlags) {
  // Letters come out sorted with duplicates kept. \Recent has no letter and is dropped.
  EXPECT_EQ(Maildir::formatFlags({kSeen, kSeen, "\\Recent", kFlagged}), "FSS");
  EXPECT_EQ(Maildir::formatFlags({kDeleted, kSeen, kAnswered, kFlagged, kDraft}), "DFRST");
  // Matching is case-sensitive: "\\seen" and the keyword "$Label1" give no letters.
  EXPECT_EQ(Maildir::formatFlags({"\\seen", "$Label1"}), "");
  EXPECT_EQ(Maildir::formatFlags({}), "");
}

// A flag change replaces the system-flag letters only: what other programs
// put there (P for passed, keyword letters, digits) stays, and the whole comes
// out sorted.
TEST(FilenameTest, NameWithFlagsKeepsOtherLetters) {
  struct Case {
    std::string name;
    flags::FlagDiff diff;
    std::string want;
  };
  const Case cases[] = {
      {"x,U=1:2,PSa", {.ToAdd = {kFlagged}}, "x,U=1:2,FPSa"},
      {"x:2,PSa", {.ToRemove = {kSeen}}, "x:2,Pa"},
      {"x:2,FS3b", {.ToAdd = {kDraft}, .ToRemove = {kFlagged}}, "x:2,3DSb"},
      {"x:2,SSP", {.ToAdd = {kFlagged}}, "x:2,FPSS"},
      {"x:2,Sa", {}, "x:2,Sa"},
      {"x:2,aS", {}, "x:2,Sa"},
      {"x", {.ToAdd = {kSeen}}, "x:2,S"},
      // A character of several bytes sorts as one, after ASCII.
      {"x:2,\xc3\xa9Sa", {.ToAdd = {kFlagged}}, "x:2,FSa\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Maildir::NameWithFlags(c.name, c.diff), c.want) << c.name;
}

// Passes everything to the real calls except the random source.
class FixedRandomEnv : public EnvWrapper {
 public:
  // A nonzero err makes every RandomBytes call fail as a kRandom error. Otherwise the stored bytes
  // are copied into the buffer.
  explicit FixedRandomEnv(std::vector<unsigned char> bytes, int err = 0)
      : EnvWrapper(Env::Default()), bytes_(std::move(bytes)), err_(err) {}
  Error RandomBytes(std::span<unsigned char> buf) override {
    if (err_ != 0) return OpError(Op::kRandom, "", err_);
    // At most the shorter length is copied, so a longer request keeps its tail as it was.
    std::memcpy(buf.data(), bytes_.data(), std::min(buf.size(), bytes_.size()));
    return Error();
  }

 private:
  std::vector<unsigned char> bytes_;
  int err_;
};

TEST(FilenameTest, GenerateFilenameShape) {
  Maildir md("/nonexistent", "INBOX", log::Logger());
  // The seconds may not start with 0. The random part is eight lower-case hex digits. Each system
  // letter may appear at most once, in the order D, F, R, S, T.
  const std::regex shape(R"(([1-9][0-9]*)\.[0-9a-f]{8},U=([0-9]+):2,(D?F?R?S?T?))");
  struct Case {
    UID uid;
    flags::FlagList flags;
    std::string uid_text, letters;
  };
  const Case cases[] = {
      {42, {kSeen, kFlagged}, "42", "FS"},
      {0, {}, "0", ""},
      {4294967295u, {kDraft, "\\Recent", kDeleted, kAnswered}, "4294967295", "DRT"},
  };
  for (const Case& c : cases) {
    // The seconds must lie between the clock read before the call and the one read after it.
    const auto before = std::time(nullptr);
    Result<std::string> name = md.generateFilename(c.uid, c.flags);
    const auto after = std::time(nullptr);
    ASSERT_TRUE(name.has_value()) << name.error().Message();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*name, m, shape)) << *name;
    const long long seconds = std::stoll(m[1]);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(m[2], c.uid_text);
    EXPECT_EQ(m[3], c.letters);
    // What is written reads back.
    EXPECT_EQ(Maildir::ExtractTentativeUID(*name), c.uid);
    EXPECT_EQ(Maildir::formatFlags(Maildir::parseFilename(*name).flags), c.letters);
  }
}

TEST(FilenameTest, GenerateFilenameRandomPartIsLowerHexHighNibbleFirst) {
  // These four bytes must become "5c0e7af2": two digits per byte, high nibble first.
  FixedRandomEnv env({0x5c, 0x0e, 0x7a, 0xf2});
  Maildir md("/nonexistent", "INBOX", log::Logger(), &env);
  Result<std::string> name = md.generateFilename(7, {});
  ASSERT_TRUE(name.has_value());
  EXPECT_THAT(*name, ::testing::EndsWith(".5c0e7af2,U=7:2,"));
}

TEST(FilenameTest, GenerateFilenamePassesRandomFailureUp) {
  // The random source's ENOSYS must come back with its errno and message instead of a name.
  FixedRandomEnv env({}, ENOSYS);
  Maildir md("/nonexistent", "INBOX", log::Logger(), &env);
  Result<std::string> name = md.generateFilename(7, {});
  ASSERT_FALSE(name.has_value());
  EXPECT_TRUE(IsErrno(name.error(), ENOSYS));
  EXPECT_EQ(name.error().Message(), "getrandom: function not implemented");
}

}  // namespace
}  // namespace vellmoor::maildir
