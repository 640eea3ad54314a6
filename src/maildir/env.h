// The system calls through which Maildir::Add stores a message.
//
// Add's durability rests on the order of these calls (write, fsync, link,
// fsync of the directory), which no test on a real file system can observe.
// Tests wrap the real Env to record or fail calls; everything else uses
// Env::Default().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vellmoor::maildir {

// Every call returns 0 on success or the system error number (errno) of the
// failure; nothing else is reported. Implementations must be thread-safe.
class Env {
 public:
  virtual ~Env() = default;

  // Fills `buf` with `size` bytes from the cryptographically secure source.
  virtual int RandomBytes(void* buf, std::size_t size) = 0;

  // open(2): on success `*fd` is an open descriptor that the caller closes.
  virtual int Open(const std::string& path, int flags, mode_t mode, int* fd) = 0;

  // Writes all of `data`, continuing after short writes and interruptions.
  virtual int WriteAll(int fd, std::string_view data) = 0;

  // fsync(2) of a file or of a directory opened read-only.
  virtual int Sync(int fd) = 0;

  // close(2); the descriptor is released even when it fails.
  virtual int Close(int fd) = 0;

  // link(2), repeated while a signal interrupts it. Never replaces `to`.
  virtual int Link(const std::string& from, const std::string& to) = 0;

  // unlink(2).
  virtual int Unlink(const std::string& path) = 0;

  // The real system calls; a process-wide object that is never destroyed.
  static Env* Default();
};

}  // namespace vellmoor::maildir
