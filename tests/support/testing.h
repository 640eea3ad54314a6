// What most tests need: matchers for failures, waiting for a condition, a
// temporary directory, scoped environment variables and a logger whose lines
// the test can read. Files and processes: files.h and process.h.
//
//   EXPECT_THAT(repo.Init(), IsOk());
//   EXPECT_THAT(result, IsOk());                 // a Result<T> holding a value
//   EXPECT_THAT(err, ErrorIs(ErrNotExist));      // through every wrapping layer
//   EXPECT_THAT(err, HasMessage("failed to ...: file does not exist"));
//   EXPECT_THAT(err, HasMessage(HasSubstr("timed out")));
//
// A failing check prints the failure's text rather than "Actual: true".
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/log/log.h"

namespace vellmoor {

// gtest prints failures through these (found by argument-dependent look-up).
inline void PrintTo(const Error& err, std::ostream* os) {
  *os << (err ? "failure \"" + err.Message() + "\"" : std::string("success"));
}

template <typename T>
void PrintTo(const std::expected<T, Error>& r, std::ostream* os) {
  if (r.has_value()) {
    *os << "a value";
  } else {
    PrintTo(r.error(), os);
  }
}

namespace testing {

// The failure in an Error or a Result<T>; success for a Result holding a value.
inline Error ErrorOf(const Error& err) { return err; }
template <typename T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}

MATCHER(IsOk, "succeeds") {
  Error err = ::vellmoor::testing::ErrorOf(arg);
  if (err) *result_listener << "failed with \"" << err.Message() << "\"";
  return !err;
}

MATCHER_P(ErrorIs, target, "fails with \"" + target.Message() + "\" somewhere in its causes") {
  Error err = ::vellmoor::testing::ErrorOf(arg);
  if (!err) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << err.Message() << "\"";
  return ::vellmoor::Is(err, target);
}

MATCHER_P(ErrnoIs, code, "fails with system error " + ::testing::PrintToString(code)) {
  Error err = ::vellmoor::testing::ErrorOf(arg);
  if (!err) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << err.Message() << "\"";
  return ::vellmoor::IsErrno(err, code);
}

// The failure's whole text matches `m` (a string for equality, or a matcher).
MATCHER_P(HasMessage, m, "fails with a message that " + ::testing::DescribeMatcher<std::string>(m)) {
  Error err = ::vellmoor::testing::ErrorOf(arg);
  if (!err) {
    *result_listener << "succeeded";
    return false;
  }
  return ::testing::ExplainMatchResult(m, err.Message(), result_listener);
}

// Calls `cond` every few milliseconds until it holds; false when it still
// does not hold after `deadline`. For conditions that other tasks or
// processes bring about; the deadline only bounds a failing test.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds deadline = std::chrono::seconds(60));

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `rel`.
  std::string Path(std::string_view rel) const;

 private:
  std::string path_;
};

// Sets and unsets environment variables, restoring every one it touched when
// it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { Set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // nullopt unsets the variable.
  void Set(const std::string& name, const std::optional<std::string>& value);
  void Unset(const std::string& name) { Set(name, std::nullopt); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A logger at DEBUG without colour whose lines the test reads without their
// time stamp: "INF Message key=value". Thread-safe.
class LogCapture {
 public:
  LogCapture();

  const log::Logger& logger() const { return logger_; }

  std::vector<std::string> lines() const;
  // Whether some line equals `line`.
  bool Has(std::string_view line) const;
  // Whether some line contains `text`.
  bool Contains(std::string_view text) const;
  // How many lines contain `text`.
  int Count(std::string_view text) const;
  void Clear();

 private:
  struct State {
    Mutex mu;
    std::vector<std::string> lines GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
  log::Logger logger_;
};

}  // namespace testing
}  // namespace vellmoor
