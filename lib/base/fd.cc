#include "lib/base/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace vellmoor {

void UniqueFd::Reset(int fd) {
  // Not retried on EINTR: the descriptor is gone either way on the systems we
  // run on, and a retry could close one that another thread just opened.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> MakePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return Fail(Errno(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<WakePipe> WakePipe::Make() {
  // Non-blocking: a Wake into a full pipe (woken many times) has nothing to
  // add and must not wait.
  Result<Pipe> pipe = MakePipe(O_NONBLOCK);
  if (!pipe) return Fail(pipe.error());
  return WakePipe(std::move(*pipe));
}

void WakePipe::Wake() const {
  const char c = 0;
  [[maybe_unused]] const ssize_t n = ::write(pipe_.write.get(), &c, 1);
}

}  // namespace vellmoor
