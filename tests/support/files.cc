/*
 * Writes and reads whole files for tests, using plain POSIX calls so that each failure names the
 * call and the path.
 */
#include "tests/support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "lib/base/fd.h"

namespace vellmoor::testing {

Error TryWriteFile(const std::string& path, std::string_view content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return PathError("open", path, errno);
  // open applies the umask to mode and leaves an existing file's mode alone, so fchmod sets
  // exactly mode.
  if (::fchmod(fd.get(), mode) != 0) return PathError("chmod", path, errno);
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    // A write interrupted before it wrote anything is retried, and short writes loop until every
    // byte is written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path, errno);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed close may mean the data never reached the file.
  if (::close(fd.Release()) != 0) return PathError("close", path, errno);
  return Error();
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  if (Error err = TryWriteFile(path, content, mode)) ADD_FAILURE() << err.Message();
}

// The temporary stream is flushed and closed at the end of the statement; a failure to open or
// write is ignored.
void Touch(const std::string& path) { std::ofstream(path).put('x'); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // When the file could not be opened, nothing is copied and the result is empty.
  out << in.rdbuf();
  return out.str();
}

}  // namespace vellmoor::testing
