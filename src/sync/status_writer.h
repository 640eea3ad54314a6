// Group commit of the operations' status writes.
//
// Every single-message operation ends with one write to the status repository,
// and each write alone would be a transaction of its own with a flush to disk
// (synchronous FULL), one after another on the repository's one connection: a
// download of thousands of messages would wait on thousands of flushes in a
// row. Here a write that arrives while another group is being committed waits
// and goes with the next group, so that the operations that end together
// share one commit. Each write still returns only once it is committed, with
// its own result: a failed write fails only its own operation.
//
// Thread-safety: Write may be called from any number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "src/status/status.h"

namespace vellmoor::sync {

class statusWriter {
 public:
  // `repo` is not owned and must outlive the writer.
  explicit statusWriter(status::Repository* repo) : repo_(repo) {}

  // Applies `w` with the writes that reach the writer at the same time; see
  // Repository::ApplyWrites for what each does and how it fails.
  Error Write(status::Repository::MessageWrite w);
  // Write for several at once, all in one group: one result per write.
  std::vector<Error> WriteAll(std::vector<status::Repository::MessageWrite> writes);

  // The row writes. Given `settles`, each removes that pending operation
  // together with its own change (both or neither).
  Error Add(std::string mailbox, UID uid, std::string filename, flags::FlagList flags,
            const status::PendingOp* settles = nullptr);
  // Add for a UID that must not be recorded yet (status::ErrUIDRecorded).
  Error AddNew(std::string mailbox, UID uid, std::string filename, flags::FlagList flags,
               const status::PendingOp* settles = nullptr);
  Error Remove(std::string mailbox, UID uid, const status::PendingOp* settles = nullptr);
  Error UpdateFlags(std::string mailbox, UID uid, std::string filename, flags::FlagList flags,
                    const status::PendingOp* settles = nullptr);

  // Records `op` as under way in `mailbox`, before its first change.
  Error Pend(std::string mailbox, status::PendingOp op);
  // Removes the pending operation `op` of `mailbox`: it changed nothing, or
  // what it changed is recorded otherwise.
  Error Settle(std::string mailbox, status::PendingOp op);

  // How many row writes (not notes of operations under way, nor their
  // removal alone) have been committed so far.
  std::int64_t Recorded() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return recorded_;
  }

 private:
  // One write waiting for its group's commit; lives with its writer's call.
  struct Pending {
    status::Repository::MessageWrite write;
    Error result;
    bool done = false;
    CondVar* cv = nullptr;  // the writer's, signalled once `done`
  };

  status::Repository* const repo_;
  Mutex mu_;
  std::vector<Pending*> queue_ GUARDED_BY(mu_);
  bool committing_ GUARDED_BY(mu_) = false;
  std::int64_t recorded_ GUARDED_BY(mu_) = 0;
};

}  // namespace vellmoor::sync
