// Structured, levelled logging.
//
// A Logger hands records (level, message, key=value attributes) to a Handler.
// Child loggers made with With() carry preset attributes, written before each
// record's own. TextHandler writes one line per record:
//
//   15:04:05 INF Loading configuration path=/home/u/.config/vellmoor/config.scfg
//
// Values are rendered to text when the attribute is made: text as it is,
// numbers in decimal, truth values as true/false, durations as 1m30s, failures
// as their message, lists as [a b], and anything fmt can format as fmt does.
//
// Loggers are cheap to copy and safe to use from any thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"

namespace vellmoor::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Go-style duration text: "30s", "1m30s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

template <typename T>
std::string FormatValue(const T& v);

namespace detail {

template <typename T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept Duration = requires {
  typename T::rep;
  typename T::period;
}
&&std::same_as<T, std::chrono::duration<typename T::rep, typename T::period>>;

template <typename T>
concept List = std::ranges::input_range<T> && !StringLike<T>;

}  // namespace detail

template <typename T>
std::string FormatValue(const T& v) {
  if constexpr (detail::StringLike<T>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::same_as<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::same_as<T, Error>) {
    return v ? v.Message() : "<nil>";
  } else if constexpr (detail::Duration<T>) {
    return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", v);
  } else if constexpr (detail::List<T>) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += FormatValue(e);
    }
    out += ']';
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no text form for this log value");
  }
}

// One key=value pair; the value already in its text form.
struct Attr {
  template <typename T>
  Attr(std::string_view k, const T& v) : key(k), value(FormatValue(v)) {}
  // Keep string literals from taking the list path.
  Attr(std::string_view k, const char* v) : key(k), value(v) {}

  std::string key;
  std::string value;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // `preset` are a child logger's attributes, `attrs` the record's own.
  virtual void Handle(Level level, std::string_view message, const std::vector<Attr>& preset,
                      std::initializer_list<Attr> attrs) = 0;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  // A child logger whose records carry `attrs` first, after this logger's own.
  Logger With(std::initializer_list<Attr> attrs) const;

  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }

  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, message, attrs);
  }
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, message, attrs);
  }
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, message, attrs);
  }

 private:
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const std::vector<Attr>> preset_;
};

// Writes records as text lines:
//   <time 15:04:05> <DBG|INF|WRN|ERR> <message> key=value ...
// A value is double-quoted with backslash escapes when it is empty or holds
// white space, "=", a double quote, a control character other than ESC, a
// non-ASCII character that is white space or not printable, U+FFFD, or bytes
// that are not valid UTF-8. With colour, the time and each key up to its "="
// are dimmed and INF, WRN and ERR are bright green, yellow and red.
class TextHandler : public Handler {
 public:
  struct Options {
    Level level = Level::kInfo;
    bool color = true;
    // Local time of the record; defaults to the wall clock.
    std::function<std::tm()> now = {};
  };

  // `write` receives each whole line, newline included; calls are serialised.
  TextHandler(std::function<void(std::string_view)> write, Options options);

  // A writer that puts each line on the file descriptor with one write call
  // where possible.
  static std::function<void(std::string_view)> FdWriter(int fd);

  bool Enabled(Level level) const override;
  void Handle(Level level, std::string_view message, const std::vector<Attr>& preset,
              std::initializer_list<Attr> attrs) override EXCLUDES(mu_);

  // The line of one record, without the trailing newline (for tests).
  std::string Format(Level level, const std::tm& time, std::string_view message,
                     const std::vector<Attr>& preset, std::initializer_list<Attr> attrs) const;

 private:
  Options options_;
  Mutex mu_;
  // Called under the lock, so that lines never interleave.
  std::function<void(std::string_view)> write_ GUARDED_BY(mu_);
};

// Whether a value needs quoting in a log line (see TextHandler).
bool NeedsQuoting(std::string_view value);

}  // namespace vellmoor::log
