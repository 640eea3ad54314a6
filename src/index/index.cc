// The index mode: one account, its mailboxes one after another.
#include "src/index/index.h"

#include <string>
#include <thread>
#include <unordered_set>

#include "lib/base/path.h"
#include "src/index/internal.h"
#include "src/status/account.h"

namespace vellmoor::index {
namespace {

// The local files of a mailbox that have no status row, counted as the
// daemon's local scan sees the folder: one file for each unique prefix, hidden
// files and entries that are no regular files left out. The daemon uploads
// each of them as a new message.
Result<std::int64_t> countUnrecorded(const conc::Scope& scope, status::Repository& repo,
                                     const maildir::Maildir& md, const std::string& mailbox) {
  Result<maildir::EntryListing> listing = md.ListEntries();
  if (!listing) return Fail(listing.error());
  Result<status::MailboxMessages> rows = repo.GetAllByMailbox(scope, mailbox);
  if (!rows) return Fail(rows.error());
  std::unordered_set<std::string> seen;
  std::int64_t count = 0;
  for (const maildir::Entry& e : listing->entries) {
    const std::string name = path::Base(e.Filename);
    if (!e.Regular || name.starts_with('.')) continue;
    std::string prefix = maildir::ExtractUniquePrefix(name);
    if (!rows->by_prefix.contains(prefix) && seen.insert(std::move(prefix)).second) ++count;
  }
  return count;
}

}  // namespace

Result<Counts> accountIndexer::indexMailbox(const conc::Scope& scope, const std::string& mailbox) {
  if (Error err = maildir::ValidateMailboxName(mailbox)) return Fail(err);
  const maildir::Maildir md = maildir::New(local_path_, mailbox, logger_);
  logger_.Info("Processing mailbox", {{"mailbox", mailbox}});

  Result<imap::SelectedMailbox> selected = client_->SelectMailbox(scope, mailbox, std::nullopt);
  if (!selected) return Fail(Wrap(selected.error(), "failed to select mailbox"));
  const std::shared_ptr<imap::SelectedClient>& sc = selected->Handle;
  const std::uint32_t uidvalidity = selected->Result.UIDValidity;

  Result<Counts> counts;
  if (Error err = repo_.EnsureUIDValidity(mailbox, uidvalidity)) {
    const auto* mismatch = As<status::UIDValidityMismatchError>(err);
    if (mismatch == nullptr) return Fail(Wrap(err, "failed to set UIDValidity"));
    logger_.Warn(
        "UIDValidity changed; remapping UIDs by content",
        {{"mailbox", mailbox}, {"stored", mismatch->Stored}, {"server", mismatch->Server}});
    counts = remapUIDs(scope, sc, md, mailbox, uidvalidity);
  } else {
    counts = verifyMailbox(scope, sc, md, mailbox);
  }
  if (!counts) return counts;
  Result<std::int64_t> unrecorded = countUnrecorded(scope, repo_, md, mailbox);
  if (!unrecorded) {
    return Fail(Wrap(unrecorded.error(), "failed to count local files without a status row"));
  }
  counts->unrecorded = *unrecorded;
  return counts;
}

Result<Counts> accountIndexer::verifyMailbox(const conc::Scope& scope,
                                             const std::shared_ptr<imap::SelectedClient>& sc,
                                             const maildir::Maildir& md,
                                             const std::string& mailbox) {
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

  // A daemon (or another maintenance run) on the same account would write
  // the same rows: the lock keeps them apart until the repository is closed.
  Result<status::OpenAccount> opened = status::OpenAccount::Open(
      account.Name, account.StateDir, logger.With({{"account", account.Name}}));
  if (!opened) return opened.error();
  status::Repository& repo = opened->repo();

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
      // Without the connection every later mailbox fails too, and an account
      // left half indexed is no success: the daemon would take every message
      // without a row for a new one, on both sides.
      if (imap::IsRetriableError(counts.error())) {
        return Wrapf(counts.error(), "failed to index mailbox {}", mailbox.Name);
      }
      continue;
    }
    total += *counts;
  }
  logger.Info("Account indexed", {{"account", account.Name},
                                  {"identical", total.identical},
                                  {"mismatched", total.mismatched},
                                  {"missing", total.missing}});
  // Files of another program's tree (its own hints, content it changed)
  // match nothing; the daemon would copy every one of them to the server
  // again.
  if (total.unrecorded > 0) {
    logger.Warn("Files without a status row will be uploaded as new messages",
                {{"account", account.Name}, {"count", total.unrecorded}});
  }
  return Error();
}

}  // namespace vellmoor::index
