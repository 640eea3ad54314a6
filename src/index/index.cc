// The index mode: one account, its mailboxes one after another.
#include "src/index/index.h"

#include <thread>

#include "src/index/internal.h"
#include "src/status/lock.h"

namespace vellmoor::index {

Result<Counts> accountIndexer::indexMailbox(const conc::Scope& scope, const std::string& mailbox) {
  if (Error err = maildir::ValidateMailboxName(mailbox)) return Fail(err);
  const maildir::Maildir md = maildir::New(local_path_, mailbox, logger_);
  logger_.Info("Processing mailbox", {{"mailbox", mailbox}});

  Result<imap::SelectedMailbox> selected = client_->SelectMailbox(scope, mailbox, std::nullopt);
  if (!selected) return Fail(Wrap(selected.error(), "failed to select mailbox"));
  const std::shared_ptr<imap::SelectedClient>& sc = selected->Handle;
  const std::uint32_t uidvalidity = selected->Result.UIDValidity;

  if (Error err = repo_.EnsureUIDValidity(mailbox, uidvalidity)) {
    const auto* mismatch = As<status::UIDValidityMismatchError>(err);
    if (mismatch == nullptr) return Fail(Wrap(err, "failed to set UIDValidity"));
    logger_.Warn(
        "UIDValidity changed; remapping UIDs by content",
        {{"mailbox", mailbox}, {"stored", mismatch->Stored}, {"server", mismatch->Server}});
    return remapUIDs(scope, sc, md, mailbox, uidvalidity);
  }

  const conc::Chan<LocalMessage> queue(kLocalQueueCapacity);
  const conc::Chan<Error> scanned(1);
  Result<Counts> counts;
  {
    std::jthread scan([&] {
      scanned.Send(scanLocalWithHints(scope, md, queue));
      queue.Close();
    });
    counts = compareMessages(scope, sc, repo_, md, mailbox, queue, logger_);
  }
  if (!counts) return counts;
  if (Error err = scanned.Recv().value_or(Error())) {
    return Fail(Wrap(err, "failed to scan local maildir"));
  }
  logger_.Info("Mailbox indexed", {{"mailbox", mailbox},
                                   {"identical", counts->identical},
                                   {"mismatched", counts->mismatched},
                                   {"missing", counts->missing}});
  return counts;
}

Error IndexAccount(const conc::Scope& scope, config::Account account, const log::Logger& logger) {
  logger.Info("Indexing from local Maildir", {{"account", account.Name}});

  status::Repository repo = status::New(account.Name, account.StateDir);
  // A daemon (or another maintenance run) on the same account would write
  // the same rows: the lock keeps them apart. Released last, after the
  // repository has been closed.
  Result<status::AccountLock> lock = status::LockAccount(repo);
  if (!lock) return lock.error();
  if (Error err = repo.Init()) return Wrap(err, "failed to initialize status repository");
  struct CloseRepo {
    status::Repository& repo;
    ~CloseRepo() { repo.Close().Ignore(); }
  } close_repo{repo};

  if (Error err = account.ResolveServer(scope)) return Wrap(err, "failed to resolve server");
  if (Error err = account.ResolvePassword(scope)) return Wrap(err, "failed to resolve password");

  Result<std::shared_ptr<imap::Client>> client =
      imap::Connect(scope, account.Server, account.Username, account.Password, account.UseTLS(),
                    std::nullopt, logger);
  if (!client) return Wrap(client.error(), "failed to connect to IMAP");
  struct CloseClient {
    imap::Client& client;
    ~CloseClient() { client.Close(); }
  } close_client{**client};

  Result<std::vector<imap::ListedMailbox>> mailboxes = (*client)->ListMailboxes(scope, false);
  if (!mailboxes) return Wrap(mailboxes.error(), "failed to list mailboxes");
  logger.Info("Discovered mailboxes", {{"count", mailboxes->size()}});

  accountIndexer indexer(*client, repo, account.LocalPath, logger);
  Counts total;
  for (const imap::ListedMailbox& mailbox : *mailboxes) {
    Result<Counts> counts = indexer.indexMailbox(scope, mailbox.Name);
    if (!counts) {
      logger.Warn("Failed to index mailbox",
                  {{"mailbox", mailbox.Name}, {"error", counts.error()}});
      continue;
    }
    total += *counts;
  }
  logger.Info("Account indexed", {{"account", account.Name},
                                  {"identical", total.identical},
                                  {"mismatched", total.mismatched},
                                  {"missing", total.missing}});
  return Error();
}

}  // namespace vellmoor::index
