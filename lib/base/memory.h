// How the process's freed memory goes back to the system, behind one seam for
// the platform's allocator.
//
// The daemon's work comes in bursts (a first synchronisation of a large
// mailbox, a full scan) between long idle stretches. glibc's allocator keeps
// what such a burst freed, and gives threads that allocate at the same time
// separate arenas that each keep their own; other allocators (FreeBSD's)
// return idle memory by themselves, and these calls do nothing there.
#pragma once

namespace vellmoor::memory {

// Keeps the number of allocator arenas small. Call once, early, before the
// process starts threads.
void LimitArenas();

// Gives the memory that is free now back to the system. Costs a walk over
// the allocator's free lists: call it after a burst, not after every
// allocation.
void ReturnFree();

}  // namespace vellmoor::memory
