// UID sets, mailbox names and argument encoding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "lib/imapclient/encode.h"
#include "lib/imapclient/mailbox_name.h"
#include "lib/imapclient/uidset.h"
#include "tests/support/testing.h"

namespace vellmoor::imapclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vellmoor::testing::HasMessage;
using vellmoor::testing::IsOk;

TEST(UidSetTest, ParsesFormatsAndTestsMembership) {
  // The reversed range "9:3" is normalised to "3:9", and the star in "20:*" makes the set dynamic.
  std::optional<UidSet> parsed = UidSet::Parse("9:3,12,20:*");
  ASSERT_TRUE(parsed);
  const UidSet& s = *parsed;
  EXPECT_EQ(s.String(), "3:9,12,20:*");
  EXPECT_TRUE(s.Dynamic());
  EXPECT_TRUE(s.Contains(3));
  EXPECT_TRUE(s.Contains(9));
  EXPECT_FALSE(s.Contains(10));
  // A star range reaches any UID, so 4000000000 is inside 20:*.
  EXPECT_TRUE(s.Contains(4000000000u));
  EXPECT_TRUE(UidSet::Parse("*")->Contains(1));

  // Refused: empty text, zero, a leading or trailing comma, an open range, a non-digit, 2^32, a
  // double colon and a sign.
  for (const char* bad : {"", "0", "1,", ",1", "1:", "a", "4294967296", "1::2", "-1"}) {
    EXPECT_FALSE(UidSet::Parse(bad)) << bad;
  }
}

TEST(UidSetTest, ExpandsClosedSetsWithinALimit) {
  // Expand sorts and drops duplicates: 4 is in 3:5 and named alone, yet appears once.
  auto uids = UidSet::Parse("9,3:5,4")->Expand(100);
  ASSERT_THAT(uids, IsOk());
  EXPECT_THAT(*uids, ElementsAre(3, 4, 5, 9));

  // This range has 4294967295 members, far over the limit of 1000.
  EXPECT_THAT(UidSet::Parse("1:4294967295")->Expand(1000),
              HasMessage(HasSubstr("more than the limit")));
  EXPECT_THAT(UidSet::Parse("3:*")->Expand(1000), HasMessage(HasSubstr("no fixed end")));
}

// 0 is no UID: it never stands for "*", which has a representation of its
// own, and a set holding it is not valid.
TEST(UidSetTest, ZeroIsNeverStar) {
  EXPECT_EQ(UidSet::Single(0).String(), "0");
  EXPECT_FALSE(UidSet::Single(0).Valid());
  EXPECT_FALSE(UidSet::Single(0).Dynamic());
  EXPECT_FALSE(UidSet::Single(0).Contains(7));
  EXPECT_FALSE(UidSet::Range(0, 5).Valid());
  // Range orders its ends so that star always comes last.
  EXPECT_EQ(UidSet::Range(5, kStar).String(), "5:*");
  EXPECT_EQ(UidSet::Range(kStar, 5).String(), "5:*");
  EXPECT_EQ(UidSet::Range(kStar, kStar).String(), "*");
  EXPECT_TRUE(UidSet::Range(5, kStar).Valid());
  // The largest 32-bit UID is an ordinary member: printed as digits and not dynamic.
  EXPECT_TRUE(UidSet::Single(4294967295u).Valid());
  EXPECT_EQ(UidSet::Single(4294967295u).String(), "4294967295");
  EXPECT_FALSE(UidSet::Single(4294967295u).Dynamic());
}

struct NameCase {
  std::string text;
  std::string wire;
};

TEST(MailboxNameTest, EncodesAndDecodesModifiedUtf7) {
  // A literal "&" is written "&-"; each run of non-ASCII text becomes base64 between "&" and "-",
  // and runs split by ASCII are each closed.
  const NameCase cases[] = {
      {"INBOX", "INBOX"},     {"Sent Items", "Sent Items"}, {"Entwürfe", "Entw&APw-rfe"},
      {"A&B", "A&-B"},        {"日本語", "&ZeVnLIqe-"},     {"\U0001F600", "&2D3eAA-"},
      {"a/ü/b", "a/&APw-/b"}, {"éé", "&AOkA6Q-"},           {"é&", "&AOk-&-"},
      {"&é", "&-&AOk-"},      {"é é", "&AOk- &AOk-"},
  };
  for (const NameCase& c : cases) {
    // Each pair is checked in both directions.
    EXPECT_THAT(EncodeMailboxName(c.text), ::testing::Optional(c.wire)) << c.text;
    EXPECT_THAT(DecodeMailboxName(c.wire), ::testing::Optional(c.text)) << c.wire;
  }
}

TEST(MailboxNameTest, InboxInAnyCaseIsInbox) {
  EXPECT_THAT(EncodeMailboxName("inBox"), ::testing::Optional(std::string("INBOX")));
  EXPECT_THAT(DecodeMailboxName("Inbox"), ::testing::Optional(std::string("INBOX")));
  // Only the whole name: a child of INBOX keeps its spelling.
  EXPECT_THAT(DecodeMailboxName("inbox/Sub"), ::testing::Optional(std::string("inbox/Sub")));
}

// Every wire form decodes to at most one name, and that name encodes back to
// exactly that wire form: a name read from the server names the same mailbox
// when it is sent back, or it is refused. Text that no mailbox name may hold
// (NUL and the other control characters) is refused both ways.
TEST(MailboxNameTest, RefusesWhatDoesNotEncodeBackTheSame) {
  // Each malformed wire form paired with the phrase its error must contain.
  const std::pair<std::string, std::string> bad_wire[] = {
      {"&AAA-", "control character"},
      {"x&AAk-y", "control character"},
      {"&AH8-", "control character"},
      {"&AIA-", "control character"},
      {"&AEkATgBCAE8AWA-", "printable character \"I\" encoded"},
      {"slash&AC8-x", "printable character \"/\" encoded"},
      {"&ACY-", "printable character \"&\" encoded"},
      {"&AOk-&AOk-", "two encoded runs in a row"},
      {"&AOl-", "padding"},
      {"&AOkA-", "padding"},
      {"&A-", "padding"},
      {"&Jjo", "unterminated"},
      {"&-&", "unterminated"},
      {"&2D0-", "surrogate"},
      {"&3gA-", "surrogate"},
      {"a\x80", "not printable ASCII"},
      {"tab\there", "not printable ASCII"},
      {"&*-", "base64"},
  };
  for (const auto& [wire, why] : bad_wire) {
    EXPECT_THAT(DecodeMailboxName(wire), HasMessage(HasSubstr(why))) << wire;
  }
  for (const char* bad_text : {"nul\0x", "tab\there", "del\x7f", "c1\xc2\x85"}) {
    // "nul\0x" holds an embedded NUL, where strlen would stop at 3, so its length 5 is given
    // explicitly, chosen by its first character.
    std::string text(bad_text, bad_text[0] == 'n' ? 5 : std::strlen(bad_text));
    EXPECT_THAT(EncodeMailboxName(text), HasMessage(HasSubstr("control character"))) << text;
  }
  // The byte 0xFF never occurs in UTF-8.
  EXPECT_THAT(EncodeMailboxName("bad\xff"), HasMessage(HasSubstr("not valid UTF-8")));
}

TEST(EncodedCommandTest, ChoosesAtomQuotedOrLiteral) {
  EncodedCommand cmd;
  // Plain text goes as an atom, text with a space, quote or backslash as an escaped quoted string,
  // empty text as "", and non-ASCII or CR LF as a literal.
  cmd.AddAString("plain").Add(" ").AddAString("two words").Add(" ").AddAString("q\"\\");
  cmd.Add(" ").AddAString("").Add(" ").AddAString("caf\xc3\xa9").Add(" ").AddAString("a\r\nb");
  ASSERT_FALSE(cmd.err);
  // Text between literals is merged into one part, so six arguments make four parts.
  ASSERT_EQ(cmd.parts.size(), 4u);
  EXPECT_EQ(cmd.parts[0].data, "plain \"two words\" \"q\\\"\\\\\" \"\" ");
  EXPECT_TRUE(cmd.parts[1].literal);
  EXPECT_EQ(cmd.parts[1].data, "caf\xc3\xa9");
  EXPECT_EQ(cmd.parts[2].data, " ");
  EXPECT_TRUE(cmd.parts[3].literal);
  EXPECT_EQ(cmd.parts[3].data, "a\r\nb");
}

TEST(EncodedCommandTest, RefusesWhatWouldBreakTheCommand) {
  EncodedCommand flags;
  flags.AddFlagList({"\\Seen", "$Label"});
  EXPECT_FALSE(flags.err);
  EXPECT_EQ(flags.parts.at(0).data, "(\\Seen $Label)");

  // A closing parenthesis, empty text, a space and a lone backslash each set err.
  for (const char* bad : {"\\Seen) x", "", "a b", "\\"}) {
    EncodedCommand cmd;
    cmd.AddFlagList({bad});
    EXPECT_TRUE(cmd.err) << bad;
  }
  EncodedCommand name;
  // AddMailbox applies the mailbox name encoding, so invalid UTF-8 fails there.
  name.AddMailbox("\xff");
  EXPECT_THAT(name.err.Message(), HasSubstr("not valid UTF-8"));
}

}  // namespace
}  // namespace vellmoor::imapclient
