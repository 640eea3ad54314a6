/*
 * Checks Quote, which wraps text in double quotes and escapes quotes, backslashes, control bytes,
 * invalid bytes and non-printable characters while keeping printable UTF-8. Also checks the
 * decoding, character class, trimming and ASCII-only case folding helpers.
 */
#include "lib/base/text.h"

#include <gtest/gtest.h>

namespace vellmoor::text {
namespace {

TEST(TextTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},    // printable kept
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},   // non-ASCII space escaped
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextTest, DecodeAndClasses) {
  EXPECT_EQ(DecodeRune("\xc3\xa9").value, U'é');
  // An overlong encoding is rejected and only one byte is consumed, so decoding resumes at the
  // next byte.
  EXPECT_EQ(DecodeRune("\xc0\x80").size, 1u);                     // overlong
  EXPECT_EQ(DecodeRune("\xed\xa0\x80").value, kReplacementChar);  // surrogate
  EXPECT_FALSE(IsValidUTF8("a\xff"));
  EXPECT_TRUE(IsValidUTF8("\xe2\x82\xac"));
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsPrint(U'é'));
  EXPECT_FALSE(IsPrint(0x200B));
  EXPECT_EQ(TrimSpace("\xe3\x80\x80 two words \n\xc2\xa0"), "two words");
  EXPECT_EQ(TrimSpace(" \t\r\n"), "");
  // An invalid trailing byte is not space and is left in place.
  EXPECT_EQ(TrimSpace("x\xff"), "x\xff");
  EXPECT_TRUE(EqualFold("\\NONEXISTENT", "\\NonExistent"));
  EXPECT_FALSE(EqualFold("\\Noselect", "\\Noselec"));
  EXPECT_FALSE(EqualFold("\xc3\xa9", "\xc3\x89"));  // only ASCII letters fold
}

}  // namespace
}  // namespace vellmoor::text
