#include "lib/base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vellmoor::memory {

void LimitArenas() {
#if defined(__GLIBC__)
  // Two: the main arena and one that the threads share. The daemon's threads
  // spend their time waiting on the network and the disk, not in malloc.
  mallopt(M_ARENA_MAX, 2);
#endif
}

void ReturnFree() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vellmoor::memory
