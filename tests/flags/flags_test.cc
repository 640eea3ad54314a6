/*
 * Checks the flag-list helpers: Difference, Diff, Apply, SameSet, Filter and the log format of
 * FlagDiff. The cases pin down the rules the helpers keep. Flags compare case-sensitively. Diff
 * keeps repetitions. Apply drops every copy of a removed flag before appending added flags that
 * are not already present. SameSet ignores order and repetition.
 */
#include "src/flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/log/log.h"

namespace vellmoor::flags {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every element of the first list that is absent from the second survives, in its place and as
// often as it occurs.
TEST(FlagsTest, DifferenceKeepsOrderAndRepetitionsOfFirstList) {
  EXPECT_THAT(Difference({"\\Seen", "b", "\\Seen", "a"}, {"b"}),
              ElementsAre("\\Seen", "\\Seen", "a"));
  EXPECT_THAT(Difference({}, {"\\Seen"}), IsEmpty());
  EXPECT_THAT(Difference({"\\Seen"}, {}), ElementsAre("\\Seen"));
}

// Reordering alone yields an empty diff. A change of case counts as one removal plus one addition.
// A repeated flag in the new list is added twice.
TEST(FlagsTest, Diff) {
  struct Case {
    FlagList old_flags, new_flags, add, remove;
  };
  const Case cases[] = {
      {{"\\Seen", "\\Flagged"}, {"\\Flagged", "\\Seen"}, {}, {}},
      {{"\\Seen"}, {"\\seen"}, {"\\seen"}, {"\\Seen"}},
      {{}, {"\\Seen", "\\Seen"}, {"\\Seen", "\\Seen"}, {}},
      {{"\\Draft", "\\Seen", "\\Answered"},
       {"\\Flagged", "\\Seen", "\\Deleted"},
       {"\\Flagged", "\\Deleted"},
       {"\\Draft", "\\Answered"}},
  };
  for (const Case& c : cases) {
    FlagDiff d = Diff(c.old_flags, c.new_flags);
    EXPECT_EQ(d.ToAdd, c.add) << fmt::format("{}", d);
    EXPECT_EQ(d.ToRemove, c.remove) << fmt::format("{}", d);
  }
}

// The cases trace Apply's rules. Adding a flag already present leaves the existing pair alone.
// Repeated additions collapse to one. A removal takes every copy. Removing "\\seen" leaves
// "\\Seen" because case matters.
TEST(FlagsTest, Apply) {
  struct Case {
    FlagList current;
    FlagDiff diff;
    FlagList want;
  };
  const Case cases[] = {
      {{"\\Seen", "\\Seen"}, {.ToAdd = {"\\Seen"}}, {"\\Seen", "\\Seen"}},
      {{}, {.ToAdd = {"\\Flagged", "\\Flagged"}}, {"\\Flagged"}},
      {{"\\Seen", "\\Flagged", "\\Seen"}, {.ToRemove = {"\\Seen"}}, {"\\Flagged"}},
      // Removal first, so a flag in both lists moves to the end.
      {{"\\Seen", "\\Flagged"},
       {.ToAdd = {"\\Seen"}, .ToRemove = {"\\Seen"}},
       {"\\Flagged", "\\Seen"}},
      {{"\\Seen"}, {.ToRemove = {"\\seen"}}, {"\\Seen"}},
      {{"a", "b"}, {}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Apply(c.current, c.diff), c.want) << fmt::format("{}", c.diff);
  }
}

// Diff gives add {\Flagged} and remove {\Draft}, so Apply yields Seen, kw, Flagged. That order
// differs from new_flags, hence SameSet rather than equality.
TEST(FlagsTest, DiffThenApplyReachesTheNewSet) {
  const FlagList old_flags = {"\\Seen", "\\Draft", "kw"};
  const FlagList new_flags = {"\\Flagged", "kw", "\\Seen"};
  EXPECT_TRUE(SameSet(Apply(old_flags, Diff(old_flags, new_flags)), new_flags));
}

TEST(FlagsTest, SameSet) {
  struct Case {
    FlagList a, b;
    bool want;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{"\\Seen"}, {}, false},
      {{}, {"\\Seen"}, false},
      {{"\\Seen", "\\Flagged"}, {"\\Flagged", "\\Seen"}, true},
      {{"\\Seen"}, {"\\seen"}, false},
      // Repetitions count once, either way round.
      {{"\\Seen", "\\Flagged"}, {"\\Seen", "\\Seen"}, false},
      {{"\\Seen", "\\Seen"}, {"\\Seen", "\\Flagged"}, false},
      {{"\\Seen", "\\Seen"}, {"\\Seen"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameSet(c.a, c.b), c.want)
        << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
    // Every case is checked both ways round, so SameSet must be symmetric.
    EXPECT_EQ(SameSet(c.b, c.a), c.want);
  }
}

// Only the exact spellings of \Seen, \Draft, \Answered, \Flagged and \Deleted pass. \Recent,
// keywords, other cases and a trailing space are dropped, while order and repeats are kept.
TEST(FlagsTest, FilterKeepsExactSystemFlagsOnly) {
  EXPECT_THAT(Filter({"\\Recent", "\\Seen", "$Junk", "\\seen", "\\SEEN", "\\Draft", "\\Seen",
                      "\\Answered", "\\Flagged", "\\Deleted", "\\Seen "}),
              ElementsAre("\\Seen", "\\Draft", "\\Seen", "\\Answered", "\\Flagged", "\\Deleted"));
  EXPECT_THAT(Filter({}), IsEmpty());
}

TEST(FlagsTest, FlagDiffPrintsAsRecordInLogs) {
  // The log form names both fields and prints each list in brackets, separated by spaces.
  EXPECT_EQ(log::FormatValue(FlagDiff{.ToAdd = {"\\Seen"}}), "{ToAdd:[\\Seen] ToRemove:[]}");
  EXPECT_EQ(log::FormatValue(FlagDiff{.ToAdd = {"\\Seen", "\\Draft"}, .ToRemove = {"\\Flagged"}}),
            "{ToAdd:[\\Seen \\Draft] ToRemove:[\\Flagged]}");
}

}  // namespace
}  // namespace vellmoor::flags
