/*
 * Checks the scfg parser and its file reader against expected trees and error texts. Dump flattens
 * each parsed Block into one line, so a table-driven suite can compare a whole tree, including
 * line numbers and empty blocks, or the failure message in a single string. Separate tests probe
 * the line-length and nesting-depth limits at their exact boundaries. ReadText routes text through
 * a temporary file so that Read can be compared with Parse on the same input, including lines that
 * cross chunk boundaries and descriptors that cannot be read.
 */
#include "lib/scfg/scfg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/testing.h"

namespace vellmoor::scfg {
namespace {

using ::vellmoor::testing::ErrnoIs;
using ::vellmoor::testing::HasMessage;
using ::vellmoor::testing::IsOk;

// The tree in one line: name(param|param)@line{children} per directive; a block
// shows as {} even when empty.
std::string Dump(const Block& block) {
  std::string out;
  for (const Directive& d : block) {
    if (!out.empty()) out += ' ';
    out += d.name + "(";
    // Parameters are joined with '|', so an empty parameter shows as nothing between two bars: the
    // Quotes input yields four parameters, "b c", "d \"e", "" and "", dumped as b c|d "e||.
    for (std::size_t i = 0; i < d.params.size(); ++i) out += (i ? "|" : "") + d.params[i];
    // The expected dumps show that a directive with a block records the line of its closing brace:
    // in the Block case a is @5 and c is @4.
    out += ")@" + std::to_string(d.line);
    // has_block, not a non-empty children list, decides the braces, so an empty block still prints
    // {} while a directive without a block prints nothing.
    if (d.has_block) out += "{" + Dump(d.children) + "}";
  }
  return out;
}

// name becomes the generated test's suffix through the lambda given to INSTANTIATE_TEST_SUITE_P,
// so it must be a unique, valid test-name identifier.
struct Case {
  const char* name;
  std::string input;
  std::string want;  // the dump, or the failure's text
};

class ParseTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTest, Parses) {
  const Case& c = GetParam();
  Result<Block> block = Parse(c.input);
  // A successful parse is compared as its dump and a failure as its message, so one want string
  // covers both outcomes.
  EXPECT_EQ(block ? Dump(*block) : block.error().Message(), c.want);
}

// As the brace cases expect, a block opens only on a separate unquoted '{' with nothing after it,
// even a space, and a line closes one only when its last byte is '}'.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseTest,
    ::testing::Values(
        Case{"Empty", "", ""}, Case{"BlankAndComments", "\n  \t\n# c\n\t  # indented {\n#}\n", ""},
        Case{"WordsSplitAtSpacesAndTabs", "a b\t\tc  d", "a(b|c|d)@1"},
        Case{"CarriageReturnDropped", "a b\r\nc\r\n", "a(b)@1 c()@2"},
        Case{"OtherWhiteSpaceIsText", "a\vb c\fd", "a\vb(c\fd)@1"},
        Case{"Quotes", R"(a "b c" 'd "e' "" '')", "a(b c|d \"e||)@1"},
        Case{"Escapes", R"(a\ b "c\"d" 'e\'f' \#g \\)", R"(a b(c"d|e'f|#g|\)@1)"},
        Case{"TrailingBackslashKept", R"(a b\)", R"(a(b\)@1)"},
        Case{"HashInsideLineIsText", "max-connections 3 # note", "max-connections(3|#|note)@1"},
        Case{"QuotedOrEscapedHashIsNoComment", "\"#a\" b\n\\#c", "#a(b)@1 #c()@2"},
        Case{"EmptyQuotedName", "\"\" x", "(x)@1"},
        Case{"InvalidUTF8", "a\xff\xfe b\xc3", "a\uFFFD\uFFFD(b\uFFFD)@1"},
        Case{"ValidUTF8Kept", "é \"ü\\ä\"", "é(üä)@1"},
        Case{"Block", "a x {\n  b 1\n  c {\n  }\n}\nd", "a(x)@5{b(1)@2 c()@4{}} d()@6"},
        Case{"EmptyBlock", "a {\n}", "a()@2{}"},
        Case{"BraceAttachedToWordIsText", "a{\n", "a{()@1"},
        Case{"SpaceAfterOpenBraceIsParameter", "a { ", "a({)@1"},
        Case{"QuotedOpenBraceIsParameter", "a \"{\"", "a({)@1"},
        Case{"LoneOpenBraceOpensUnnamedBlock", "{\n}", "()@2{}"},
        Case{"WordEndingInCloseBraceCloses", "a {\nb}\n", "a()@2{}"},
        Case{"CloseBraceWithParametersIsDirective", "a {\n} x\n}", "a()@3{}(x)@2}"},
        Case{"UnterminatedDoubleQuote", "a\nb \"c", "line 2: unterminated quoted string"},
        Case{"UnterminatedSingleQuote", "a 'c\\'", "line 1: unterminated quoted string"},
        Case{"BackslashEndsQuotedLine", "a \"c\\", "line 1: unterminated quoted string"},
        Case{"QuoteAfterAtom", "a b\"c\"", "line 1: quoted string not allowed after atom"},
        Case{"AtomAfterQuote", "a \"b\"c", "line 1: atom not allowed after quoted string"},
        Case{"QuoteAfterQuote", "a \"b\"'c'", "line 1: atom not allowed after quoted string"},
        Case{"CommentNeedsNoValidSyntax", "# \"open", ""},
        Case{"UnexpectedClose", "a\n}", "line 2: unexpected '}'"},
        Case{"UnterminatedBlockReportsOpeningLine", "a {\n b {\n }\n",
             "line 1: unterminated block"},
        Case{"UnterminatedInnerBlock", "a {\n b {\n", "line 2: unterminated block"},
        Case{"CloseFollowedBySpaceDoesNotClose", "account x {\n} ", "line 1: unterminated block"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ParseTest, LineLengthLimit) {
  const std::string longest(kMaxLineLength, 'a');
  Result<Block> block = Parse("x\n" + longest + "\n");
  ASSERT_THAT(block, IsOk());
  EXPECT_EQ(block->at(1).name, longest);
  // With CRLF the content is one byte shorter, so content plus the carriage return is exactly
  // kMaxLineLength.
  block = Parse("x\r\n" + longest.substr(1) + "\r\n");
  ASSERT_THAT(block, IsOk());
  EXPECT_EQ(block->at(1).name, longest.substr(1));

  // Everything before the line feed counts, a carriage return included.
  for (const std::string& line : {longest + "b", longest + "\r"}) {
    // The over-long line fails both with and without a trailing line feed, and the message's 65535
    // is expected to equal kMaxLineLength.
    EXPECT_THAT(Parse("x\n" + line + "\n"),
                HasMessage("line 2: line too long (more than 65535 bytes)"));
    EXPECT_THAT(Parse("x\n" + line), HasMessage("line 2: line too long (more than 65535 bytes)"));
  }
}

TEST(ParseTest, NestingDepthLimit) {
  // Blocks nested kMaxDepth deep parse; one level more fails at the line that
  // opens it. 400,000 levels (2.4 MB) once overflowed the stack while the tree
  // was destroyed.
  const auto nested = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "a {\n";
    for (std::size_t i = 0; i < levels; ++i) text += "}\n";
    return text;
  };
  Result<Block> block = Parse(nested(kMaxDepth));
  ASSERT_THAT(block, IsOk());
  const Block* inner = &*block;
  // Walks kMaxDepth levels of first children to show every level was built and that the innermost
  // block is empty.
  for (std::size_t i = 0; i < kMaxDepth; ++i) inner = &inner->at(0).children;
  EXPECT_TRUE(inner->empty());

  // Each line opens one level, so line kMaxDepth + 1 is the first to exceed the limit, and a far
  // deeper input is expected to name that same line.
  const std::string too_deep =
      fmt::format("line {}: blocks nested more than {} deep", kMaxDepth + 1, kMaxDepth);
  EXPECT_THAT(Parse(nested(kMaxDepth + 1)), HasMessage(too_deep));
  EXPECT_THAT(Parse(nested(400000)), HasMessage(too_deep));
}

// Writes `data` to a temporary file and reads it back through Read.
Result<Block> ReadText(const std::string& data) {
  // mkstemp fills in the XXXXXX in place, so name then holds the real path passed to Read and
  // unlink.
  char name[] = "/tmp/scfg_test_XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::lseek(fd, 0, SEEK_SET);
  Result<Block> block = Read(fd, name);
  ::close(fd);
  ::unlink(name);
  return block;
}

TEST(ReadTest, MatchesParseAcrossBufferBoundaries) {
  // Lines that straddle the reader's 64 KiB chunks, a CRLF split between two
  // chunks, and a last line without a line feed.
  std::string text;
  // Line i carries i % 4000 filler bytes, so line lengths vary up to about 4 KB and, over 200 KiB
  // of text, many lines end up across chunk ends.
  for (int i = 0; text.size() < 200 * 1024; ++i) {
    text += "d" + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 4000), 'p') +
            "\r\n";
  }
  text += "outer {\n inner \"q w\"\n}\nlast";
  Result<Block> parsed = Parse(text), read = ReadText(text);
  ASSERT_THAT(parsed, IsOk());
  ASSERT_THAT(read, IsOk());
  // Comparing dumps checks names, parameters and line numbers in one go.
  EXPECT_EQ(Dump(*read), Dump(*parsed));
}

TEST(ReadTest, FailuresOfReading) {
  // An endless line fails as soon as it is too long.
  const int zero = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  EXPECT_THAT(Read(zero, "/dev/zero"), HasMessage("line 1: line too long (more than 65535 bytes)"));
  ::close(zero);

  const int dir = ::open("/tmp", O_RDONLY);
  ASSERT_GE(dir, 0);
  Result<Block> block = Read(dir, "/tmp");
  // A directory fails at read with EISDIR, and the error carries both the path in its message and
  // the errno.
  EXPECT_THAT(block, HasMessage("read /tmp: is a directory"));
  EXPECT_THAT(block, ErrnoIs(EISDIR));
  ::close(dir);

  EXPECT_THAT(ReadText("a {\n"), HasMessage("line 1: unterminated block"));
  // kMaxLineLength bytes followed by a carriage return exceed the limit through Read just as
  // through Parse.
  EXPECT_THAT(ReadText("a\n" + std::string(kMaxLineLength, 'b') + "\r\n"),
              HasMessage("line 2: line too long (more than 65535 bytes)"));
}

}  // namespace
}  // namespace vellmoor::scfg
