// Directory listings for the watcher and its back end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/base/result.h"

namespace vellmoor::watcher {

struct DirEntry {
  std::string name;
  bool isDir = false;  // a directory itself; a symbolic link to one is not
};

struct DirListing {
  dev_t dev = 0;  // the identity of the directory that was read
  ino_t ino = 0;
  std::vector<DirEntry> entries;  // without "." and "..", sorted by name (bytes)
};

// Reads the directory at `dir`. Entries that vanish while it is read are left
// out. Failure: the system error of opening or reading it, as
// "open <dir>: <error>" or "readdirent <dir>: <error>".
Result<DirListing> ReadDir(const std::string& dir);

}  // namespace vellmoor::watcher
