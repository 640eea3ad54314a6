/*
 * Checks that an owned descriptor is closed exactly once, by whichever owner holds it last. Also
 * checks that a wake pipe turns readable on Wake and stays so, without Wake ever blocking.
 */
#include "lib/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "tests/support/testing.h"

namespace vellmoor {
namespace {

using ::vellmoor::testing::IsOk;

// fcntl fails on a descriptor that is not open, which makes it a probe that leaves the descriptor
// alone.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool Readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(UniqueFdTest, ClosesWhatItOwnsOnce) {
  Result<Pipe> pipe = MakePipe();
  ASSERT_THAT(pipe, IsOk());
  const int r = pipe->read.get(), w = pipe->write.get();
  EXPECT_NE(::fcntl(r, F_GETFD) & FD_CLOEXEC, 0);
  {
    UniqueFd moved = std::move(pipe->read);
    EXPECT_FALSE(pipe->read.valid());
    EXPECT_TRUE(IsOpen(r));
  }
  EXPECT_FALSE(IsOpen(r));
  const int released = pipe->write.Release();
  pipe->write.Reset();  // holds nothing: closes nothing
  EXPECT_EQ(released, w);
  EXPECT_TRUE(IsOpen(w));
  UniqueFd again(released);
  // Assigning an empty owner closes the descriptor the old one held.
  again = UniqueFd();
  EXPECT_FALSE(IsOpen(w));
}

TEST(WakePipeTest, StaysReadableOnceWokenAndNeverBlocks) {
  Result<WakePipe> wake = WakePipe::Make();
  ASSERT_THAT(wake, IsOk());
  EXPECT_FALSE(Readable(wake->fd()));
  // Far more than a pipe holds: a Wake into a full pipe returns at once.
  for (int i = 0; i < 100000; ++i) wake->Wake();
  EXPECT_TRUE(Readable(wake->fd()));
  EXPECT_TRUE(Readable(wake->fd()));
}

}  // namespace
}  // namespace vellmoor
