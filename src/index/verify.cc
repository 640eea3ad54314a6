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

// The state that the comparisons of one mailbox share.
class mailboxVerifier {
 public:
  mailboxVerifier(std::shared_ptr<imap::SelectedClient> sc, status::Repository& repo,
                  const maildir::Maildir& md, std::string mailbox, log::Logger logger)
      : sc_(std::move(sc)),
        repo_(repo),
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
    if (!flags::Equal(msg.Flags, remote->Flags)) {
      logger_.Debug("Flags mismatch",
                    {{"uid", uid}, {"local", msg.Flags}, {"remote", remote->Flags}});
      mismatched_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (Error err = repo_.Add(mailbox_, uid, path::Base(msg.AbsPath), msg.Flags)) {
      MutexLock lock(mu_);
      if (!fatal_err_) fatal_err_ = Wrap(err, "failed to add to status");
      return;
    }
    logger_.Debug("Message is identical; indexing as synchronised", {{"uid", uid}});
    identical_.fetch_add(1, std::memory_order_relaxed);
  }

  // Read only after every comparison has ended.
  Result<Counts> result() {
    MutexLock lock(mu_);
    if (fatal_err_) return Fail(fatal_err_);
    return Counts{identical_.load(), mismatched_.load(), missing_.load()};
  }

 private:
  const std::shared_ptr<imap::SelectedClient> sc_;
  status::Repository& repo_;
  const maildir::Maildir& md_;
  const std::string mailbox_;
  const log::Logger logger_;
  std::atomic<std::int64_t> identical_{0};
  std::atomic<std::int64_t> mismatched_{0};
  std::atomic<std::int64_t> missing_{0};
  Mutex mu_;
  // The first failure to write a row; later ones are dropped.
  Error fatal_err_ GUARDED_BY(mu_);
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
  return verifier.result();
}

}  // namespace vellmoor::index
