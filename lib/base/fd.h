// Owned file descriptors: one descriptor, a pipe, and a pipe that wakes a
// poll.
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd.valid()) return PathError("open", path, errno);
//   ... ::read(fd.get(), ...) ...   // closed when `fd` goes
//
//   Result<WakePipe> wake = WakePipe::Make();
//   pollfd fds[2] = {{sock, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
//   ... another thread (or a stop callback): wake->Wake(); the poll returns ...
//
// Thread-safety: a UniqueFd is owned by one task at a time. WakePipe::Wake
// may be called from any thread, also while another polls fd().
#pragma once

#include <utility>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace vellmoor {

// A descriptor closed when it goes out of scope, unless it was released.
// Closing ignores a failure of close(2): the descriptor is gone either way.
// Where that failure matters (a file just written), Release the descriptor
// and close it yourself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; holds -1 afterwards.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and holds `fd` instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Both ends of a pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A new pipe, close-on-exec, with `flags` (O_NONBLOCK) on both ends. Fails
// with the system error of pipe(2) alone; callers add their context.
Result<Pipe> MakePipe(int flags = 0);

// A pipe whose read end turns readable at the first Wake and stays so: a
// one-time signal that a poll(2) can wait for beside other descriptors (the
// end of a connection, of a scope, of an object's life).
class WakePipe {
 public:
  // Fails as MakePipe does.
  static Result<WakePipe> Make();

  // The read end, to poll for POLLIN. Never read from it.
  int fd() const { return pipe_.read.get(); }

  // Makes fd() readable. Never blocks and touches no memory but the pipe, so
  // it may run in a signal handler or a stop callback; harmless when
  // repeated.
  void Wake() const;

 private:
  explicit WakePipe(Pipe pipe) : pipe_(std::move(pipe)) {}
  Pipe pipe_;
};

}  // namespace vellmoor
