#include "src/maildir/env.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace vellmoor::maildir {
namespace {

class PosixEnv final : public Env {
 public:
  int RandomBytes(void* buf, std::size_t size) override {
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
      ssize_t n = getrandom(p, size, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return 0;
  }

  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    int r;
    do {
      r = ::open(path.c_str(), flags, mode);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    *fd = r;
    return 0;
  }

  int WriteAll(int fd, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }

  int Sync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }

  // Not retried on EINTR: the descriptor is gone either way on the systems we
  // run on, and a retry could close a descriptor another thread just opened.
  int Close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }

  int Link(const std::string& from, const std::string& to) override {
    int r;
    do {
      r = ::link(from.c_str(), to.c_str());
    } while (r < 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
  }

  int Unlink(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
};

}  // namespace

Env* Env::Default() {
  static PosixEnv* env = new PosixEnv();
  return env;
}

}  // namespace vellmoor::maildir
