// Verifying hinted local files against the server: the local scan, and the
// pool of comparisons that records the identical messages.
#include <atomic>

#include "lib/base/mutex.h"
#include "lib/base/path.h"
#include "lib/conc/group.h"
#include "src/index/internal.h"

namespace vellmoor::index {

Error scanLocalWithHints(const conc::Scope& scope, const maildir::Maildir& md,
                         const conc::Chan<LocalMessage>& queue) {
  Result<maildir::Listing> listing = md.List();
  if (!listing) return listing.error();
  for (auto& [name, msg] : *listing) {
    if (Error err = scope.Err()) return err;
    std::optional<UID> uid = maildir::Maildir::ExtractTentativeUID(name);
    if (!uid) continue;
    LocalMessage local{std::move(msg.Filename), *uid, std::move(msg.Flags)};
    if (Error err = conc::Send(scope, queue, std::move(local))) return err;
  }
  return Error();
}

namespace {

// Identical messages are recorded in transactions of this many rows.
constexpr std::size_t kWriteBatch = 256;

// The state that the comparisons of one mailbox share.
class mailboxVerifier {
 public:
  mailboxVerifier(std::shared_ptr<imap::SelectedClient> sc, status::Repository& repo,
                  const maildir::Maildir& md, std::string mailbox, log::Logger logger)
      : sc_(std::move(sc)),
        statusRepo_(repo),
        md_(md),
        mailbox_(std::move(mailbox)),
        logger_(std::move(logger)) {}

  // Fetches the hinted message, compares content and flags, and records the
  // file when both agree. The outcome is a counter, a log line or the first
  // write failure.
  void compareAndAdd(const conc::Scope& scope, const LocalMessage& msg) {
    const UID uid = msg.TentativeUID;
    Result<imap::MessageWithBody> remote = sc_->FetchMessage(scope, uid);
    if (!remote) {
      if (Is(remote.error(), imap::ErrMessageNotFound)) {
        logger_.Debug("Message missing on server", {{"uid", uid}});
        missing_.fetch_add(1, std::memory_order_relaxed);
      } else {
        logger_.Warn("Fetch error", {{"uid", uid}, {"error", remote.error()}});
        // Every later fetch fails the same way: the mailbox is not indexed.
        if (imap::IsRetriableError(remote.error())) fail(remote.error());
      }
      return;
    }
    Result<std::string> local = md_.ReadFile(msg.AbsPath);
    if (!local) {
      logger_.Warn("Failed to read local file",
                   {{"uid", uid}, {"path", msg.AbsPath}, {"error", local.error()}});
      return;
    }
    // Only the local side is normalised: a server body with a bare LF is not
    // what a client appending this file would have produced, so it differs.
    // A reply without a body section cannot be verified at all.
    if (!remote->Body || imap::NormalizeCRLF(std::move(*local)) != *remote->Body) {
      logger_.Debug("Body mismatch", {{"uid", uid}});
      mismatched_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!flags::SameSet(msg.Flags, remote->Flags)) {
      logger_.Debug("Flags mismatch",
                    {{"uid", uid}, {"local", msg.Flags}, {"remote", remote->Flags}});
      mismatched_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::vector<status::MessageStatus> full;
    {
      MutexLock lock(mu_);
      pending_.push_back(status::MessageStatus{uid, path::Base(msg.AbsPath), msg.Flags});
      if (pending_.size() >= kWriteBatch) full.swap(pending_);
    }
    if (!full.empty()) write(full);
  }

  // Writes the rows still pending. Call after every comparison has ended.
  void flush() {
    std::vector<status::MessageStatus> rest;
    {
      MutexLock lock(mu_);
      rest.swap(pending_);
    }
    if (!rest.empty()) write(rest);
  }

  // Read only after every comparison has ended.
  Result<Counts> result() {
    MutexLock lock(mu_);
    if (fatalErr_) return Fail(fatalErr_);
    return Counts{identical_.load(), mismatched_.load(), missing_.load()};
  }

 private:
  // Records the identical messages of `rows`, counting each once its row is
  // written.
  void write(const std::vector<status::MessageStatus>& rows) {
    if (!statusRepo_.AddAll(mailbox_, rows)) {
      for (const status::MessageStatus& row : rows) identical(row.UID);
      return;
    }
    // The batch failed as a whole: row by row, every row that can be written
    // is, and the first failure is kept.
    for (const status::MessageStatus& row : rows) {
      if (Error err = statusRepo_.Add(mailbox_, row.UID, row.Filename, row.Flags)) {
        fail(Wrap(err, "failed to add to status"));
        continue;
      }
      identical(row.UID);
    }
  }

  // Keeps the first failure of the mailbox.
  void fail(const Error& err) {
    MutexLock lock(mu_);
    if (!fatalErr_) fatalErr_ = err;
  }

  void identical(UID uid) {
    logger_.Debug("Message is identical; indexing as synchronised", {{"uid", uid}});
    identical_.fetch_add(1, std::memory_order_relaxed);
  }

  const std::shared_ptr<imap::SelectedClient> sc_;
  status::Repository& statusRepo_;
  const maildir::Maildir& md_;
  const std::string mailbox_;
  const log::Logger logger_;
  std::atomic<std::int64_t> identical_{0};
  std::atomic<std::int64_t> mismatched_{0};
  std::atomic<std::int64_t> missing_{0};
  Mutex mu_;
  // Identical messages whose rows are not written yet. Every row is its own
  // durable transaction otherwise, and one disk flush per message would cost
  // more than fetching it.
  std::vector<status::MessageStatus> pending_ GUARDED_BY(mu_);
  // The first failure to write a row, or the loss of the connection; later
  // ones are dropped.
  Error fatalErr_ GUARDED_BY(mu_);
};

}  // namespace

Result<Counts> compareMessages(const conc::Scope& scope,
                               const std::shared_ptr<imap::SelectedClient>& sc,
                               status::Repository& repo, const maildir::Maildir& md,
                               const std::string& mailbox, const conc::Chan<LocalMessage>& queue,
                               const log::Logger& logger) {
  mailboxVerifier verifier(sc, repo, md, mailbox, logger);
  conc::Semaphore slots(kParallelFetches);
  {
    conc::TaskGroup tasks(scope);
    // The feeder: one unit per running comparison. A write failure does not
    // stop it; only the end of the scope does.
    while (std::optional<LocalMessage> msg = queue.Recv()) {
      if (slots.Acquire(scope)) break;
      tasks.Go([&verifier, &slots, &scope, m = std::move(*msg)]() {
        verifier.compareAndAdd(scope, m);
        slots.Release();
        return Error();
      });
    }
    tasks.Wait().Ignore();
  }
  verifier.flush();
  return verifier.result();
}

}  // namespace vellmoor::index
