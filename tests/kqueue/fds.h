// The open descriptors of the test process, and a temporary limit on how many
// more it may open, for tests that check that descriptors are released or
// that run out of them on purpose.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

namespace vellmoor::testing {

// The numbers of the open descriptors.
inline std::set<int> OpenFds() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) std::abort();
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

// The paths of the open descriptors that hold directories, one entry per
// descriptor. Unlike OpenFds(), not disturbed by the descriptor that a waiting
// kevent() holds on Linux, whose number changes from one wait to the next.
inline std::multiset<std::string> OpenDirs() {
  std::multiset<std::string> dirs;
  for (int fd : OpenFds()) {
    // By the path, not the descriptor: the descriptors belong to other
    // threads (and ThreadSanitizer says so).
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    struct stat st;
    if (::stat(link.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) dirs.insert(std::string(target, static_cast<std::size_t>(n)));
  }
  return dirs;
}

// While it lives, the process can open at most `spare` more descriptors
// (with none closed meanwhile): every open after that fails with EMFILE.
class FdLimit {
 public:
  explicit FdLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const std::set<int> open = OpenFds();
    rlim_t limit = 0;
    for (int free = 0; free < spare; ++limit) {
      if (!open.contains(static_cast<int>(limit))) ++free;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FdLimit() { Lift(); }
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;

  // Back to the limit from before.
  void Lift() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_;
};

}  // namespace vellmoor::testing
