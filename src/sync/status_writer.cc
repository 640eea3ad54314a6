/*
 * Funnels status writes through a group commit. Each call queues pointers to Pending records that
 * live on its own stack, and the caller that finds no commit under way becomes the committer. The
 * committer drains the queue group by group, dropping the mutex around Repository::ApplyWrites so
 * that new writes can queue meanwhile. It then stores each result and wakes that write's caller
 * through the caller's condition variable. The row helpers only build a MessageWrite and pass it
 * to Write.
 */
#include "src/sync/status_writer.h"

#include <algorithm>
#include <utility>

namespace vellmoor::sync {

using Kind = status::Repository::MessageWrite::Kind;

Error statusWriter::Write(status::Repository::MessageWrite w) {
  std::vector<status::Repository::MessageWrite> one;
  one.push_back(std::move(w));
  // WriteAll returns exactly one result per write, so front() exists here.
  return std::move(WriteAll(std::move(one)).front());
}

std::vector<Error> statusWriter::WriteAll(std::vector<status::Repository::MessageWrite> writes) {
  CondVar cv;
  // queue_ holds raw pointers into `mine`, so this vector must not be resized and must outlive
  // every commit of its entries, which the wait below ensures.
  std::vector<Pending> mine(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    mine[i].write = std::move(writes[i]);
    mine[i].cv = &cv;
  }
  auto allDone = [&] {
    return std::all_of(mine.begin(), mine.end(), [](const Pending& p) { return p.done; });
  };
  MutexLock lock(mu_);
  for (Pending& p : mine) queue_.push_back(&p);
  if (committing_) {
    // The committing thread takes these writes with its next group and wakes
    // this thread when they are done.
    while (!allDone()) cv.Wait(mu_);
  } else {
    // Nobody is committing: this thread commits what is queued, group after
    // group, until nothing is left.
    committing_ = true;
    // Writes queued during the previous ApplyWrites keep this loop going, so a committer may also
    // commit later callers' writes before it returns.
    while (!queue_.empty()) {
      std::vector<Pending*> group;
      // Emptying queue_ here makes writes that arrive during ApplyWrites form the next group.
      group.swap(queue_);
      std::vector<status::Repository::MessageWrite> batch;
      batch.reserve(group.size());
      for (Pending* p : group) batch.push_back(p->write);
      // The pointers stay valid while unlocked because their owners block until `done`.
      mu_.Unlock();
      std::vector<Error> results = repo_->ApplyWrites(batch);
      mu_.Lock();
      for (std::size_t i = 0; i < group.size(); ++i) {
        const Kind kind = group[i]->write.kind;
        // Counts only row writes whose Error tests false, while kPend and kSettle never count,
        // even when they succeed.
        if (!results[i] && kind != Kind::kPend && kind != Kind::kSettle) ++recorded_;
        group[i]->result = std::move(results[i]);
        group[i]->done = true;
        // This thread's own cv needs no signal because it is awake; the other waiters see `done`
        // once they reacquire mu_.
        if (group[i]->cv != &cv) group[i]->cv->NotifyAll();
      }
    }
    committing_ = false;
  }
  std::vector<Error> out;
  out.reserve(mine.size());
  for (Pending& p : mine) out.push_back(std::move(p.result));
  return out;
}

namespace {

// A null `settles` becomes nullopt, and otherwise the write carries its own copy of the op.
std::optional<status::PendingOp> Copy(const status::PendingOp* op) {
  return op != nullptr ? std::optional<status::PendingOp>(*op) : std::nullopt;
}

}  // namespace

Error statusWriter::Add(std::string mailbox, UID uid, std::string filename, flags::FlagList flags,
                        const status::PendingOp* settles) {
  return Write({Kind::kAdd, std::move(mailbox), uid, std::move(filename), std::move(flags),
                Copy(settles)});
}

Error statusWriter::AddNew(std::string mailbox, UID uid, std::string filename,
                           flags::FlagList flags, const status::PendingOp* settles) {
  return Write({Kind::kAddNew, std::move(mailbox), uid, std::move(filename), std::move(flags),
                Copy(settles)});
}

Error statusWriter::Remove(std::string mailbox, UID uid, const status::PendingOp* settles) {
  return Write({Kind::kRemove, std::move(mailbox), uid, {}, {}, Copy(settles)});
}

Error statusWriter::UpdateFlags(std::string mailbox, UID uid, std::string filename,
                                flags::FlagList flags, const status::PendingOp* settles) {
  return Write({Kind::kUpdateFlags, std::move(mailbox), uid, std::move(filename),
                std::move(flags), Copy(settles)});
}

Error statusWriter::Pend(std::string mailbox, status::PendingOp op) {
  // Pend and Settle carry UID 0 and no filename or flags, because the op is their only payload.
  return Write({Kind::kPend, std::move(mailbox), 0, {}, {}, std::move(op)});
}

Error statusWriter::Settle(std::string mailbox, status::PendingOp op) {
  return Write({Kind::kSettle, std::move(mailbox), 0, {}, {}, std::move(op)});
}

}  // namespace vellmoor::sync
