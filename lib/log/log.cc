/*
 * Formats durations and log lines and writes them out. Logger::With gives a child its own copy of
 * the parent's preset attributes plus new ones, and Log passes those presets and the call's
 * attributes to the handler once the level is enabled. TextHandler builds one line of time, level
 * tag, message and key=value pairs, quoting the values that NeedsQuoting flags, and hands it to
 * its writer under a mutex.
 */
#include "lib/log/log.h"

#include <unistd.h>

#include <cerrno>

#include "lib/base/text.h"

namespace vellmoor::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kBrightRed = "\x1b[91m";
constexpr std::string_view kBrightGreen = "\x1b[92m";
constexpr std::string_view kBrightYellow = "\x1b[93m";

// Appends the decimal digits of `v` (< 10^prec) with `prec` places, trailing
// zeros dropped, after a "." when anything is left.
void AppendFraction(std::string& out, std::uint64_t v, int prec) {
  // Digits are filled from the right, so v must stay below 10^prec or its high digits are lost;
  // for v = 500000 and prec 6 the string "500000" is trimmed to "5", giving ".5".
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (!digits.empty()) out += "." + digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  const bool neg = ns < 0;
  // Negating ns + 1 first keeps the most negative count from overflowing; the 1 is added back once
  // the value is unsigned.
  std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (neg) out += '-';
  if (u < 1'000'000'000ULL) {
    // Below one second: the largest unit that keeps a leading digit.
    std::uint64_t unit;
    std::string_view suffix;
    int prec;
    if (u < 1'000ULL) {
      return out + std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      unit = 1'000, suffix = "µs", prec = 3;
    } else {
      unit = 1'000'000, suffix = "ms", prec = 6;
    }
    out += std::to_string(u / unit);
    // 1'500'000 ns takes the ms branch: 1, then a fraction of 500000 in six places, so "1.5ms".
    AppendFraction(out, u % unit, prec);
    out += suffix;
    return out;
  }
  const std::uint64_t secs = u / 1'000'000'000ULL;
  const std::uint64_t frac = u % 1'000'000'000ULL;
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t minutes = (secs / 60) % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes appear whenever hours do, so 7200 s reads "2h0m0s" while 90 s reads "1m30s" and
  // 3725.25 s reads "1h2m5.25s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(secs % 60);
  AppendFraction(out, frac, 9);
  out += "s";
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // ASCII space, "=", a double quote and control characters other than ESC (0x1b) need quotes;
      // other ASCII bytes pass.
      if (b == ' ' || b == '=' || b == '"' || (b < 0x20 && b != 0x1b)) return true;
      s.remove_prefix(1);
      continue;
    }
    text::Rune r = text::DecodeRune(s);
    // Above ASCII, a rune that decodes to the replacement character, a space or a character that
    // is not printable forces quotes.
    if (r.value == text::kReplacementChar || text::IsSpace(r.value) || !text::IsPrint(r.value)) {
      return true;
    }
    s.remove_prefix(r.size);
  }
  return false;
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger child = *this;
  // The presets are copied rather than appended to, because the parent and other children may
  // share the same vector through preset_.
  auto preset = preset_ ? std::make_shared<std::vector<Attr>>(*preset_)
                        : std::make_shared<std::vector<Attr>>();
  preset->insert(preset->end(), attrs.begin(), attrs.end());
  child.preset_ = std::move(preset);
  return child;
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  static const std::vector<Attr> kNone;
  handler_->Handle(level, message, preset_ ? *preset_ : kNone, attrs);
}

TextHandler::TextHandler(std::function<void(std::string_view)> write, Options options)
    : options_(std::move(options)), write_(std::move(write)) {
  if (!options_.now) {
    options_.now = [] {
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      localtime_r(&t, &tm);
      return tm;
    };
  }
}

std::function<void(std::string_view)> TextHandler::FdWriter(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      // Partial writes continue with the rest; an interrupted write is retried, and any other
      // error drops what is left of the line.
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

bool TextHandler::Enabled(Level level) const { return level >= options_.level; }

std::string TextHandler::Format(Level level, const std::tm& time, std::string_view message,
                                const std::vector<Attr>& preset,
                                std::initializer_list<Attr> attrs) const {
  const bool color = options_.color;
  std::string line;
  line.reserve(64 + message.size());
  if (color) line += kFaint;
  line += fmt::format("{:02}:{:02}:{:02}", time.tm_hour, time.tm_min, time.tm_sec);
  if (color) line += kReset;
  line += ' ';
  std::string_view name, paint;
  // Levels are bucketed by thresholds, so a value between the named levels takes the tag of the
  // one below it; debug gets no color.
  if (level < Level::kInfo) {
    name = "DBG";
  } else if (level < Level::kWarn) {
    name = "INF", paint = kBrightGreen;
  } else if (level < Level::kError) {
    name = "WRN", paint = kBrightYellow;
  } else {
    name = "ERR", paint = kBrightRed;
  }
  if (color && !paint.empty()) {
    line += paint;
    line += name;
    line += kReset;
  } else {
    line += name;
  }
  line += ' ';
  line += message;
  auto append = [&](const Attr& a) {
    line += ' ';
    if (color) line += kFaint;
    line += a.key;
    line += '=';
    if (color) line += kReset;
    line += NeedsQuoting(a.value) ? text::Quote(a.value) : a.value;
  };
  for (const Attr& a : preset) append(a);
  for (const Attr& a : attrs) append(a);
  return line;
}

void TextHandler::Handle(Level level, std::string_view message, const std::vector<Attr>& preset,
                         std::initializer_list<Attr> attrs) {
  // The line is built before the lock is taken, so only the writer call is serialized between
  // threads.
  std::string line = Format(level, options_.now(), message, preset, attrs);
  line += '\n';
  MutexLock lock(mu_);
  write_(line);
}

}  // namespace vellmoor::log
