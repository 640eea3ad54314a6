/*
 * Implements the shared test helpers: polling for a condition, a temporary directory that removes
 * itself, scoped environment variables, and a logger whose lines are kept in memory. The
 * LogCapture's lines live in shared state that the log handler also holds, so copies of the logger
 * still have somewhere to write after the LogCapture is gone.
 */
#include "tests/support/testing.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vellmoor::testing {

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is checked before the clock, so a condition that already holds succeeds even
  // with a zero deadline.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the template is kept in a mutable
  // string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vellmoor_test.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    // No test can go on without its directory, so the program aborts after recording the failure.
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Directories a test made unreadable or unwritable must still go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Owner read, write and search bits are added to each directory, since remove_all cannot list
    // or delete inside one that lacks them; symlinks are skipped so nothing outside the tree is
    // changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // Errors go into ec, so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view rel) const {
  return (std::filesystem::path(path_) / rel).string();
}

ScopedEnv::~ScopedEnv() {
  // Restoring in reverse order means a variable set twice ends with the value it had before the
  // first Set.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = ::getenv(name.c_str());
  // The old value is saved before the change, and a variable that was unset is saved as nullopt so
  // that it is unset again.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> st = state_;
  logger_ = log::Logger(std::make_shared<log::TextHandler>(
      [st](std::string_view line) {
        // The first nine characters, the time of day and its space, are cut off; shorter lines
        // become empty.
        std::string l(line.substr(std::min(line.size(), std::size_t{9})));  // "15:04:05 "
        // A trailing newline is dropped, so a line compares equal to its text without it.
        if (!l.empty() && l.back() == '\n') l.pop_back();
        MutexLock lock(st->mu);
        st->lines.push_back(std::move(l));
      },
      log::TextHandler::Options{.level = log::Level::kDebug, .color = false}));
}

std::vector<std::string> LogCapture::lines() const {
  MutexLock lock(state_->mu);
  return state_->lines;
}

bool LogCapture::Has(std::string_view line) const {
  MutexLock lock(state_->mu);
  for (const std::string& l : state_->lines) {
    if (l == line) return true;
  }
  return false;
}

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

int LogCapture::Count(std::string_view text) const {
  MutexLock lock(state_->mu);
  int n = 0;
  for (const std::string& l : state_->lines) {
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::Clear() {
  MutexLock lock(state_->mu);
  state_->lines.clear();
}

}  // namespace vellmoor::testing
