/*
 * Tests ResponseParser, which takes raw bytes through Feed and hands back one Response per Next
 * call, with an empty optional while no whole response is buffered. The good cases are a table of
 * wire lines, each paired with a check on the parsed status, response code or typed data variant.
 * The bad cases run a parser with tight ParserLimits and require the error text to hold a given
 * phrase, and every later Next to fail as well. Further tests show that a "{n}" ending status text
 * is no literal, that a large literal's memory is given back, and that splitting the stream byte
 * by byte changes neither the responses nor the phase.
 */
#include "lib/imapclient/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/testing.h"

namespace vellmoor::imapclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vellmoor::testing::HasMessage;
using vellmoor::testing::IsOk;

// Parses exactly one response out of `wire`, fed in one piece.
Response ParseOne(std::string_view wire) {
  // A fresh parser for each call, so no bytes left over from another case can be read into this
  // one.
  ResponseParser parser;
  parser.Feed(wire);
  Result<std::optional<Response>> r = parser.Next();
  EXPECT_THAT(r, IsOk());
  // On an error or an empty result a default Response is returned, so the caller's check still has
  // an object to look at.
  if (!r || !*r) {
    ADD_FAILURE() << "no response";
    return Response();
  }
  // The second Next must find nothing buffered: a leftover would mean the wire held more than one
  // response or the framing stopped early.
  Result<std::optional<Response>> rest = parser.Next();
  EXPECT_TRUE(rest && !*rest) << "more than one response";
  return **std::move(r);
}

// One table row: name becomes the test's name suffix, wire is fed whole, and check receives the
// parsed Response.
struct GoodCase {
  std::string name;
  std::string wire;
  std::function<void(const Response&)> check;
};

class ParseGoodTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ParseGoodTest, Parses) {
  // The wire is printed with any failure, since the case name alone does not show the bytes.
  SCOPED_TRACE(GetParam().wire);
  Response r = ParseOne(GetParam().wire);
  GetParam().check(r);
}

const GoodCase kGood[] = {
    {"GreetingWithCapabilities", "* OK [CAPABILITY IMAP4rev1 literal+ ID] Ready.\r\n",
     [](const Response& r) {
       ASSERT_TRUE(r.status);
       EXPECT_EQ(r.status->kind, StatusKind::kOk);
       ASSERT_TRUE(r.status->code);
       // Capability names come back upper-cased: "literal+" on the wire is "LITERAL+".
       EXPECT_THAT(r.status->code->capabilities, ElementsAre("IMAP4REV1", "LITERAL+", "ID"));
       EXPECT_EQ(r.status->text, "Ready.");
     }},
    {"TaggedNoKeepsCodeCase", "A7 no [unavailable] Try later\r\n",
     [](const Response& r) {
       EXPECT_EQ(r.type, Response::Type::kTagged);
       EXPECT_EQ(r.tag, "A7");
       EXPECT_EQ(r.status->kind, StatusKind::kNo);
       // The code name keeps its wire spelling, while Is compares without regard to case.
       EXPECT_EQ(r.status->code->name, "unavailable");
       EXPECT_TRUE(r.status->code->Is("UNAVAILABLE"));
     }},
    {"TaggedOkWithoutText", "A1 OK\r\n",
     [](const Response& r) {
       EXPECT_EQ(r.status->kind, StatusKind::kOk);
       // With no text after the status word, text is empty.
       EXPECT_EQ(r.status->text, "");
     }},
    {"AppendUid", "A3 OK [APPENDUID 38505 3955] APPEND completed\r\n",
     [](const Response& r) {
       EXPECT_EQ(r.status->code->uid_validity, 38505u);
       // APPENDUID 38505 3955 gives uid_validity 38505 and a set of the single UID 3955.
       EXPECT_EQ(r.status->code->uids, UidSet::Single(3955));
     }},
    {"ModifiedSetWithRangesAndCommas", "A4 OK [MODIFIED 7,9:11,2] Conditional STORE failed\r\n",
     [](const Response& r) {
       EXPECT_TRUE(r.status->code->Is("MODIFIED"));
       // String keeps the wire order "7,9:11,2" unsorted; 10 lies inside 9:11, while 8 lies in no
       // part.
       EXPECT_EQ(r.status->code->uids.String(), "7,9:11,2");
       EXPECT_TRUE(r.status->code->uids.Contains(10));
       EXPECT_FALSE(r.status->code->uids.Contains(8));
       EXPECT_EQ(r.status->text, "Conditional STORE failed");
     }},
    {"HighestModSeqAbove32Bits", "* OK [HIGHESTMODSEQ 90000000000] x\r\n",
     [](const Response& r) { EXPECT_EQ(r.status->code->mod_seq, 90000000000u); }},
    {"CodeWithBracketsInArgs", "* OK [BADCHARSET (\"a]b\" UTF-8)] x\r\n",
     [](const Response& r) {
       EXPECT_EQ(r.status->code->name, "BADCHARSET");
       // The "]" inside the quoted string does not close the code, and the arguments are kept as
       // raw text.
       EXPECT_EQ(r.status->code->args, "(\"a]b\" UTF-8)");
     }},
    {"Continuation", "+ go ahead\r\n",
     [](const Response& r) {
       EXPECT_EQ(r.type, Response::Type::kContinuation);
       EXPECT_EQ(r.text, "go ahead");
     }},
    {"FetchWithLiteralBody",
     "* 12 FETCH (UID 5 FLAGS (\\SEEN \\answered $Forwarded \\Recent) MODSEQ (90) "
     "BODY[] {7}\r\nab\r\ncd\n RFC822.SIZE 7)\r\n",
     [](const Response& r) {
       // The {7} literal covers exactly the seven bytes "ab\r\ncd\n", line ends included, and the
       // item list goes on after it; system flags have their case normalised ("\\SEEN" to
       // "\\Seen") while the keyword "$Forwarded" keeps its own.
       const auto& f = std::get<FetchData>(r.data);
       EXPECT_EQ(f.seq, 12u);
       EXPECT_EQ(f.uid, 5u);
       EXPECT_THAT(*f.flags, ElementsAre("\\Seen", "\\Answered", "$Forwarded", "\\Recent"));
       EXPECT_EQ(f.mod_seq, 90u);
       EXPECT_EQ(f.size, 7u);
       ASSERT_EQ(f.bodies.size(), 1u);
       EXPECT_EQ(f.bodies[0].section, "");
       EXPECT_EQ(f.bodies[0].data, "ab\r\ncd\n");
     }},
    {"FetchSkipsUnknownItems",
     "* 1 FETCH (ENVELOPE (\"d\" \"s\" ((NIL NIL \"a\" \"b\")) NIL) "
     "BODY[HEADER.FIELDS (SUBJECT)]<0> {3}\r\nabc X-NEW (1 (2 \"3\")) UID 9)\r\n",
     [](const Response& r) {
       // ENVELOPE and X-NEW are skipped whole, nested lists and quoted strings included, and the
       // UID after them is still read; with no FLAGS item, flags stays empty.
       const auto& f = std::get<FetchData>(r.data);
       EXPECT_EQ(f.uid, 9u);
       ASSERT_EQ(f.bodies.size(), 1u);
       EXPECT_EQ(f.bodies[0].section, "HEADER.FIELDS (SUBJECT)");
       // The "<0>" after the section is read as origin 0.
       EXPECT_EQ(f.bodies[0].origin, 0u);
       EXPECT_EQ(f.bodies[0].data, "abc");
       EXPECT_FALSE(f.flags);
     }},
    {"FetchNilBody", "* 1 FETCH (UID 2 BODY[] NIL)\r\n",
     [](const Response& r) { EXPECT_TRUE(std::get<FetchData>(r.data).bodies.at(0).nil); }},
    {"ListDecodesName", "* LIST (\\HasNoChildren) \"/\" \"Entw&APw-rfe/inbox\"\r\n",
     [](const Response& r) {
       const auto& l = std::get<ListData>(r.data);
       EXPECT_THAT(l.attributes, ElementsAre("\\HasNoChildren"));
       EXPECT_EQ(l.delimiter, '/');
       // The modified UTF-7 run "&APw-" decodes to "ü".
       EXPECT_EQ(l.mailbox, "Entwürfe/inbox");
     }},
    {"ListInboxAnyCaseLiteralNameExtendedData",
     "* LIST (\\Noselect) NIL {5}\r\ninBox (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n",
     [](const Response& r) {
       const auto& l = std::get<ListData>(r.data);
       // A NIL delimiter is stored as 0, the literal name "inBox" becomes "INBOX", and the
       // trailing extended data is accepted.
       EXPECT_EQ(l.delimiter, 0);
       EXPECT_EQ(l.mailbox, "INBOX");
     }},
    {"ListUndecodableName", "* LIST () \"/\" \"a&AC8-b\"\r\n",
     [](const Response& r) {
       const auto& l = std::get<ListData>(r.data);
       // A name that does not decode leaves mailbox holding an error and wire_mailbox the raw
       // bytes; the response itself still parses.
       EXPECT_THAT(l.mailbox, HasMessage(HasSubstr("printable character \"/\" encoded")));
       EXPECT_EQ(l.wire_mailbox, "a&AC8-b");
     }},
    {"Status", "* STATUS \"a b\" (MESSAGES 3 UIDVALIDITY 7 HIGHESTMODSEQ 18446744073709551615)\r\n",
     [](const Response& r) {
       const auto& s = std::get<StatusData>(r.data);
       EXPECT_EQ(s.mailbox, "a b");
       EXPECT_EQ(s.messages, 3u);
       EXPECT_EQ(s.uid_validity, 7u);
       // 18446744073709551615 is the largest unsigned 64-bit value.
       EXPECT_EQ(s.highest_mod_seq, 18446744073709551615u);
       // No UIDNEXT item was sent, so uid_next stays empty.
       EXPECT_FALSE(s.uid_next);
     }},
    {"VanishedEarlier", "* VANISHED (EARLIER) 3:5,9\r\n",
     [](const Response& r) {
       const auto& v = std::get<VanishedData>(r.data);
       EXPECT_TRUE(v.earlier);
       EXPECT_EQ(v.uids.String(), "3:5,9");
     }},
    {"Vanished", "* VANISHED 4\r\n",
     [](const Response& r) { EXPECT_FALSE(std::get<VanishedData>(r.data).earlier); }},
    {"Exists", "* 23 EXISTS\r\n",
     [](const Response& r) {
       const auto& n = std::get<NumberData>(r.data);
       EXPECT_EQ(n.kind, NumberData::Kind::kExists);
       EXPECT_EQ(n.number, 23u);
     }},
    {"Enabled", "* ENABLED CONDSTORE qresync\r\n",
     [](const Response& r) {
       // Enabled capabilities are upper-cased like those of a CAPABILITY code.
       EXPECT_THAT(std::get<EnabledData>(r.data).capabilities, ElementsAre("CONDSTORE", "QRESYNC"));
     }},
    {"OtherDataIsSkipped", "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n",
     [](const Response& r) { EXPECT_EQ(std::get<OtherData>(r.data).name, "NAMESPACE"); }},
    {"BareLineFeed", "* 1 EXPUNGE\n",
     [](const Response& r) {
       // A bare LF ends the line as CRLF does.
       EXPECT_EQ(std::get<NumberData>(r.data).kind, NumberData::Kind::kExpunge);
     }},
};

INSTANTIATE_TEST_SUITE_P(Responses, ParseGoodTest, ::testing::ValuesIn(kGood),
                         [](const auto& info) { return info.param.name; });

struct BadCase {
  std::string name;
  std::string wire;
  std::string reason;  // part of the failure text
};

class ParseBadTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(ParseBadTest, FailsAndStaysFailed) {
  // Limits small enough that the short inputs below reach each of them.
  ParserLimits limits;
  limits.max_line = 200;
  limits.max_literal = 100;
  limits.max_response = 1000;
  limits.max_depth = 8;
  ResponseParser parser(limits);
  parser.Feed(GetParam().wire);
  EXPECT_THAT(parser.Next(), HasMessage(HasSubstr(GetParam().reason)));
  // A valid line fed after the failure does not bring the parser back: Next still returns an
  // error.
  parser.Feed("* 1 EXISTS\r\n");
  EXPECT_FALSE(parser.Next().has_value());
}

const BadCase kBad[] = {
    {"UidZero", "* 1 FETCH (UID 0)\r\n", "UID 0"},
    {"UnknownTaggedStatus", "A1 MAYBE fine\r\n", "expected OK, NO or BAD"},
    {"LongDelimiter", "* LIST () \"//\" x\r\n", "delimiter"},
    {"UnterminatedQuoted", "* STATUS \"abc\r\n", "quoted"},
    {"Number33Bits", "* 4294967296 EXISTS\r\n", "number too large"},
    {"NestedTooDeep", "* 1 FETCH (X ((((((((((1)))))))))))\r\n", "nested too deeply"},
    {"LineTooLong", "* OK " + std::string(300, 'a'), "longer than 200"},
    {"LiteralTooLarge", "* 1 FETCH (BODY[] {101}\r\n", "larger than 100"},
    {"ResponseTooLarge",
     [] {
       // Twelve 90-byte literals, each under max_literal and on short lines, come to about 1250
       // bytes, so only max_response 1000 can stop them.
       std::string wire = "* 1 FETCH (";
       for (int i = 0; i < 12; ++i) wire += "BODY[] {90}\r\n" + std::string(90, 'x') + " ";
       return wire;
     }(),
     "response larger than 1000"},
    {"BadAppendUid", "A1 OK [APPENDUID 1 *] x\r\n", "APPENDUID"},
    {"ModifiedWithStar", "A1 OK [MODIFIED 4:*] x\r\n", "MODIFIED"},
    {"ModifiedWithoutSet", "A1 NO [MODIFIED] x\r\n", "MODIFIED"},
    {"ModifiedWithUidZero", "A1 OK [MODIFIED 0,3] x\r\n", "MODIFIED"},
    {"FlagListNotClosed", "* FLAGS (\\Seen\r\n", "atom"},
    {"GarbageAfterData", "* 3 EXISTS now\r\n", "end of line"},
};

INSTANTIATE_TEST_SUITE_P(Responses, ParseBadTest, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return info.param.name; });

// resp-text carries no literal: a status or continuation line that ends in
// "{n}" is whole, and the next line is the next response (taking it as a
// literal would swallow the reply a command waits for).
TEST(ResponseParserTest, StatusTextEndingInBracesIsNoLiteral) {
  const std::string lines[] = {
      "* OK [ALERT] over quota {3}\r\n",
      "* no {2}\r\n",
      "* BYE going {10}\r\n",
      "* PREAUTH hi {1}\r\n",
      "A1 NO too big {10}\r\n",
      "A2 OK {0}\r\n",
      "+ send it {5}\r\n",
      "+ {4}\r\n",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    ResponseParser parser;
    // The tagged reply follows at once; had the braces been taken as a literal announcement, its
    // bytes would have been swallowed.
    parser.Feed(line + "A9 OK done\r\n");
    Result<std::optional<Response>> first = parser.Next();
    ASSERT_THAT(first, IsOk());
    ASSERT_TRUE(*first);
    // Status responses carry their text in status->text, continuations in text.
    std::string text = (*first)->status ? (*first)->status->text : (*first)->text;
    EXPECT_THAT(text, ::testing::EndsWith("}"));
    Result<std::optional<Response>> second = parser.Next();
    ASSERT_THAT(second, IsOk());
    ASSERT_TRUE(*second);
    EXPECT_EQ((*second)->tag, "A9");
  }
}

// A large literal grows the buffer; once the response is taken the memory is
// given back, whether the buffer then runs empty or the next response has
// already begun in it.
TEST(ResponseParserTest, GivesBackTheMemoryOfALargeLiteral) {
  // An 8 MiB literal, far above the 1 MiB bound checked afterwards.
  const std::string big(8 << 20, 'x');
  const std::string wire =
      "* 1 FETCH (UID 1 BODY[] {" + std::to_string(big.size()) + "}\r\n" + big + ")\r\n";
  auto feed = [](ResponseParser& parser, std::string_view stream) {
    int responses = 0;
    // Fed in 64 KiB chunks and drained after each, as a socket reader would.
    for (std::size_t at = 0; at < stream.size(); at += 64 << 10) {
      parser.Feed(stream.substr(at, 64 << 10));
      while (true) {
        Result<std::optional<Response>> r = parser.Next();
        EXPECT_THAT(r, IsOk());
        if (!r || !*r) break;
        ++responses;
      }
    }
    return responses;
  };
  constexpr std::size_t kSmall = 1 << 20;

  ResponseParser drained;
  EXPECT_EQ(feed(drained, wire), 1);
  EXPECT_LT(drained.BufferCapacity(), kSmall);

  ResponseParser busy;
  // Here the stream ends with the start of the next response, so the buffer is not empty when the
  // large one is taken; the next feed completes "* 2 EXISTS" and starts another.
  EXPECT_EQ(feed(busy, wire + "* 2 EXI"), 1);
  EXPECT_EQ(feed(busy, "STS\r\n* 3 EXI"), 1);
  EXPECT_LT(busy.BufferCapacity(), kSmall);
}

// The same stream fed byte by byte and in one piece gives the same responses;
// the phase tells whether a response (or a literal) is under way.
TEST(ResponseParserTest, FramesAcrossArbitrarySplits) {
  // A blank line before the first response, a literal whose bytes "{1}\n" look like a literal
  // announcement, an empty continuation, and a literal mailbox name holding a quote.
  const std::string stream =
      "\r\n* 1 FETCH (UID 4 BODY[] {4}\r\n{1}\n FLAGS ())\r\n"
      "+ \r\n"
      "* LIST () \"/\" {3}\r\na\"b\r\n"
      "A1 OK done\r\n";
  auto collect = [](ResponseParser& p, std::vector<Response>& out) {
    while (true) {
      Result<std::optional<Response>> r = p.Next();
      ASSERT_THAT(r, IsOk());
      if (!*r) return;
      out.push_back(**r);
    }
  };
  ResponseParser whole;
  whole.Feed(stream);
  std::vector<Response> expected;
  collect(whole, expected);
  // The leading blank line yields no response, leaving FETCH, the continuation, LIST and the
  // tagged OK.
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(std::get<FetchData>(expected[0].data).bodies.at(0).data, "{1}\n");
  EXPECT_EQ(std::get<ListData>(expected[2].data).mailbox, "a\"b");

  ResponseParser bytewise;
  std::vector<Response> got;
  std::vector<ResponseParser::Phase> phases;
  for (char c : stream) {
    // One byte at a time, draining after every byte.
    bytewise.Feed(std::string_view(&c, 1));
    collect(bytewise, got);
    phases.push_back(bytewise.phase());
  }
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(std::get<FetchData>(got[0].data).bodies.at(0).data, "{1}\n");
  EXPECT_EQ(got[3].tag, "A1");
  EXPECT_EQ(bytewise.phase(), ResponseParser::Phase::kIdle);
  // literal is the index of the first literal byte; literal - 3 is the "}" of "{4}", after which
  // the line is still being read.
  std::size_t literal = stream.find("{4}\r\n") + 5;
  EXPECT_EQ(phases[literal - 3], ResponseParser::Phase::kLine);
  EXPECT_EQ(phases[literal], ResponseParser::Phase::kLiteral);
}

}  // namespace
}  // namespace vellmoor::imapclient
