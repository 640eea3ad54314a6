/*
 * Checks the text handler's output. Capture builds a Logger whose handler appends each finished
 * line to a vector and reads a fixed clock, so each test compares whole lines, trailing newline
 * included, as exact strings. The tests cover attribute order from With chains and value
 * formatting for strings, errors, durations, vectors and a user type through its fmt formatter.
 * They also cover colour with the level threshold, the quoting rule, duration text, and whole
 * lines under concurrent writers.
 */
#include "lib/log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace vellmoor::log {
namespace {

using namespace std::chrono_literals;

// Level defaults to kDebug, so every call reaches the sink unless a test raises the threshold.
// `lines` must outlive the Logger, since the sink keeps only the pointer.
Logger Capture(std::vector<std::string>* lines, bool color, Level level = Level::kDebug) {
  TextHandler::Options opts;
  opts.level = level;
  opts.color = color;
  // A fixed 09:05:07 clock makes every expected line start with the same text; only the time
  // fields are set because only the time is printed.
  opts.now = [] {
    std::tm tm{};
    tm.tm_hour = 9, tm.tm_min = 5, tm.tm_sec = 7;
    return tm;
  };
  return Logger(
      std::make_shared<TextHandler>([lines](std::string_view l) { lines->emplace_back(l); }, opts));
}

struct Diff {
  std::vector<std::string> ToAdd, ToRemove;
};

}  // namespace
}  // namespace vellmoor::log

// Lets a Diff be an attribute value. It formats the two lists with FormatValue and hands the
// result to the string_view formatter, so the inner lists appear in the log's own vector style.
// The namespaces are closed around it because the specialisation must not sit inside
// vellmoor::log.
template <>
struct fmt::formatter<vellmoor::log::Diff> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vellmoor::log::Diff& d, Ctx& ctx) const {
    auto s = fmt::format("{{ToAdd:{} ToRemove:{}}}", vellmoor::log::FormatValue(d.ToAdd),
                         vellmoor::log::FormatValue(d.ToRemove));
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};

namespace vellmoor::log {
namespace {

TEST(LogTest, LineFormatWithoutColour) {
  std::vector<std::string> lines;
  Logger root = Capture(&lines, false);
  // Attributes from With come first, outer before inner, then the call's own. The repeated key
  // mailbox is printed twice, not replaced.
  Logger child = root.With({{"account", "work"}}).With({{"mailbox", "INBOX"}});
  child.Info("Sync changes applied", {{"downloaded", 3}, {"mailbox", "x"}, {"ok", true}});
  root.Warn("Connecting to IMAP server (without TLS)", {{"server", "localhost:143"}});
  root.Error("Task failed", {{"error", Errorf("sync failed: boom")}});
  root.Debug("Fetched messages",
             {{"count", 0u}, {"delay", 30s}, {"list", std::vector<std::string>{"a", "b"}}});
  // The Diff text contains spaces, so it is quoted and its backslash doubled; the empty vector
  // prints as bare [].
  root.Debug("Diff", {{"change", Diff{{"\\Seen"}, {}}}, {"empty", std::vector<int>{}}});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "09:05:07 INF Sync changes applied account=work mailbox=INBOX downloaded=3 mailbox=x "
            "ok=true\n");
  EXPECT_EQ(lines[1],
            "09:05:07 WRN Connecting to IMAP server (without TLS) server=localhost:143\n");
  EXPECT_EQ(lines[2], "09:05:07 ERR Task failed error=\"sync failed: boom\"\n");
  EXPECT_EQ(lines[3], "09:05:07 DBG Fetched messages count=0 delay=30s list=\"[a b]\"\n");
  EXPECT_EQ(lines[4], "09:05:07 DBG Diff change=\"{ToAdd:[\\\\Seen] ToRemove:[]}\" empty=[]\n");
}

TEST(LogTest, ColourAndThreshold) {
  std::vector<std::string> lines;
  Logger l = Capture(&lines, true, Level::kInfo);
  l.Debug("hidden");
  l.Info("shown", {{"k", "v"}});
  l.Warn("w");
  l.Error("e");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "\x1b[2m09:05:07\x1b[0m \x1b[92mINF\x1b[0m shown \x1b[2mk=\x1b[0mv\n");
  EXPECT_EQ(lines[1], "\x1b[2m09:05:07\x1b[0m \x1b[93mWRN\x1b[0m w\n");
  EXPECT_EQ(lines[2], "\x1b[2m09:05:07\x1b[0m \x1b[91mERR\x1b[0m e\n");
  std::vector<std::string> dbg;
  Capture(&dbg, true).Debug("d");
  EXPECT_EQ(dbg[0], "\x1b[2m09:05:07\x1b[0m DBG d\n");
}

TEST(LogTest, Quoting) {
  struct Case {
    std::string value;
    bool quoted;
  } cases[] = {
      {"", true},
      {"plain", false},
      {"two words", true},
      {"a=b", true},
      {"say\"hi\"", true},
      {"tab\t", true},
      {"back\\slash", false},
      {"esc\x1b", false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},
      {"nb\xc2\xa0sp", true},
      {"bad\xff", true},
      {"\xef\xbf\xbd", true},
      {"zw\xe2\x80\x8b", true},
      {"\\Seen", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NeedsQuoting(c.value), c.quoted) << c.value;
  std::vector<std::string> lines;
  // The space forces quotes, and inside them the escape byte is written as \x1b.
  Capture(&lines, false).Info("m", {{"v", "a b\x1b"}});
  EXPECT_EQ(lines[0], "09:05:07 INF m v=\"a b\\x1b\"\n");
}

// The expected texts keep zero middle units (3h0m2s, 5m0s), show fractions of the largest unit
// (1.5s) and keep a leading minus.
TEST(LogTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0ns, "0s"},      {30s, "30s"},        {90s, "1m30s"}, {1500ms, "1.5s"},
               {250ms, "250ms"}, {3h + 2s, "3h0m2s"}, {1us, "1µs"},   {42ns, "42ns"},
               {-2s, "-2s"},     {300s, "5m0s"}};
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// 8 writers × 200 lines = 1600. The capture sink takes no lock, so the count and each line's
// prefix hold only if the handler serialises its writes.
TEST(LogTest, ConcurrentWritersGetWholeLines) {
  std::vector<std::string> lines;
  Logger l = Capture(&lines, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Logger w = l.With({{"worker", t}});
      for (int i = 0; i < 200; ++i) w.Info("Task", {{"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("09:05:07 INF Task worker=", 0), 0u);
}

}  // namespace
}  // namespace vellmoor::log
