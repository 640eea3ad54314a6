#include "src/sync/status_writer.h"

#include <utility>

namespace vellmoor::sync {

Error statusWriter::Write(status::Repository::MessageWrite w) {
  Pending mine{std::move(w), Error(), false, {}};
  MutexLock lock(mu_);
  queue_.push_back(&mine);
  if (committing_) {
    // The committing thread takes this write with its next group and wakes
    // this thread alone when it is done.
    while (!mine.done) mine.cv.Wait(mu_);
    return mine.result;
  }
  // Nobody is committing: this thread commits what is queued, group after
  // group, until nothing is left.
  committing_ = true;
  while (!queue_.empty()) {
    std::vector<Pending*> group;
    group.swap(queue_);
    std::vector<status::Repository::MessageWrite> writes;
    writes.reserve(group.size());
    for (Pending* p : group) writes.push_back(p->write);
    mu_.Unlock();
    std::vector<Error> results = repo_->ApplyWrites(writes);
    mu_.Lock();
    for (std::size_t i = 0; i < group.size(); ++i) {
      group[i]->result = std::move(results[i]);
      group[i]->done = true;
      if (group[i] != &mine) group[i]->cv.NotifyOne();
    }
  }
  committing_ = false;
  return mine.result;
}

namespace {

using Kind = status::Repository::MessageWrite::Kind;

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

Error statusWriter::Remove(std::string mailbox, UID uid) {
  return Write({Kind::kRemove, std::move(mailbox), uid, {}, {}, std::nullopt});
}

Error statusWriter::UpdateFlags(std::string mailbox, UID uid, std::string filename,
                                flags::FlagList flags, const status::PendingOp* settles) {
  return Write({Kind::kUpdateFlags, std::move(mailbox), uid, std::move(filename),
                std::move(flags), Copy(settles)});
}

Error statusWriter::Pend(std::string mailbox, status::PendingOp op) {
  return Write({Kind::kPend, std::move(mailbox), 0, {}, {}, std::move(op)});
}

Error statusWriter::Settle(std::string mailbox, status::PendingOp op) {
  return Write({Kind::kSettle, std::move(mailbox), 0, {}, {}, std::move(op)});
}

}  // namespace vellmoor::sync
