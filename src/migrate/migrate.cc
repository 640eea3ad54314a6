// The migration of one account: confirmation, the storage step at version 1,
// the schema step at versions 1 and 2.
#include "src/migrate/migrate.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "lib/base/fs.h"
#include "lib/base/path.h"
#include "lib/base/text.h"
#include "src/maildir/maildir.h"
#include "src/migrate/internal.h"
#include "src/status/account.h"

namespace vellmoor::migrate {
namespace {

constexpr std::string_view kPrompt =
    "\nWARNING: Ensure that no version of Vellmoor is currently operating on any local "
    "Maildir.\nPress Enter to continue...";

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the prompt is a courtesy; a failure to show it is ignored
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads up to and including the first line feed through a buffer of 4096
// bytes of its own; what was read beyond the line goes with the buffer.
Error ReadLine(int fd) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno(errno);
    if (n == 0) return ErrEOF;
    if (::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr) return Error();
  }
}

std::size_t Depth(std::string_view name) { return std::ranges::count(name, '/'); }

}  // namespace

Error validateMailboxes(const std::vector<imap::ListedMailbox>& mailboxes) {
  for (const imap::ListedMailbox& m : mailboxes) {
    if (Error err = maildir::ValidateMailboxName(m.Name)) return err;
  }
  // Flattened name -> the names that flatten to it, in listing order. A name
  // listed twice is one mailbox, not an ambiguity.
  std::map<std::string, std::vector<std::string>> groups;
  for (const imap::ListedMailbox& m : mailboxes) {
    std::vector<std::string>& names = groups[maildir::GetLegacyMaildirPath("", m.Name)];
    if (std::ranges::find(names, m.Name) == names.end()) names.push_back(m.Name);
  }
  for (const auto& [flat, names] : groups) {
    if (names.size() > 1) {
      return Errorf("ambiguous v1 mapping detected: mailboxes {} all map to V1 path {}",
                    log::FormatValue(names), text::Quote(flat));
    }
  }
  return Error();
}

std::vector<std::string> moveOrder(const std::vector<imap::ListedMailbox>& mailboxes) {
  // By depth, then by place in the listing.
  std::vector<std::pair<std::size_t, std::size_t>> order;
  for (std::size_t i = 0; i < mailboxes.size(); ++i)
    order.emplace_back(Depth(mailboxes[i].Name), i);
  std::ranges::sort(order);
  std::vector<std::string> names;
  std::set<std::string_view> seen;  // a name listed twice is moved once
  for (const auto& [depth, i] : order) {
    if (seen.insert(mailboxes[i].Name).second) names.push_back(mailboxes[i].Name);
  }
  return names;
}

Error migrateMailbox(const std::string& local_path, const std::string& mailbox,
                     const log::Logger& logger) {
  logger.Info("Migrating mailbox", {{"mailbox", mailbox}});
  const std::string v1 = maildir::GetLegacyMaildirPath(local_path, mailbox);
  const std::string v2 = path::Join({local_path, mailbox});
  if (v1 == v2) {
    logger.Debug("v1 and v2 paths identical, no migration needed", {{"mailbox", mailbox}});
    return Error();
  }
  struct stat st;
  if (::stat(v1.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      logger.Debug("Mailbox not present locally, skipping", {{"mailbox", mailbox}});
      return Error();
    }
    return Wrapf(PathError("stat", v1, errno), "failed to stat v1 path {}", text::Quote(v1));
  }
  // Whatever stands there (a dangling symbolic link too) is in the way.
  if (::lstat(v2.c_str(), &st) == 0) {
    return Errorf("v2 path {} already exists, cannot migrate", text::Quote(v2));
  }
  if (errno != ENOENT) {
    return Wrapf(PathError("lstat", v2, errno), "failed to stat v2 path {}", text::Quote(v2));
  }
  const std::string parent = path::Dir(v2);
  if (Error err = fs::MkdirAll(parent, 0700)) {
    return Wrapf(err, "failed to create parent directory {}", text::Quote(parent));
  }
  logger.Info("Migrating mailbox", {{"mailbox", mailbox}, {"from", v1}, {"to", v2}});
  // One rename of the whole directory, which never lands on (or merges into)
  // something that appeared since the check above.
  if (Error err = renameNoReplace(v1, v2)) {
    return Wrapf(err, "failed to rename {} to {}", text::Quote(v1), text::Quote(v2));
  }
  logger.Info("Successfully migrated mailbox", {{"mailbox", mailbox}});
  return Error();
}

Error migrateSchemaV3(status::Repository& repo, const log::Logger& logger) {
  logger.Info("Removing unused modseq column from messages table\u2026");
  Result<bool> has = repo.HasColumn("messages", "modseq");
  if (!has) return Wrap(has.error(), "failed to drop modseq column");
  if (!*has) {
    // An earlier run dropped the column but did not record the version.
    logger.Info("The modseq column is already gone; recording the version");
    return Wrap(repo.SetSchemaVersion(3), "failed to update schema version to v3");
  }
  if (Error err = repo.ExecSQLAndSetSchemaVersion("ALTER TABLE messages DROP COLUMN modseq", 3)) {
    return Wrap(err, "failed to drop modseq column");
  }
  logger.Info("Removed modseq column from messages column.");
  return Error();
}

Error MigrateAccount(const conc::Scope& scope, config::Account account, const log::Logger& logger,
                     Terminal terminal) {
  const log::Logger alog = logger.With({{"account", account.Name}});
  alog.Info("Starting migration for account");
  WriteAll(terminal.out, kPrompt);
  if (Error err = ReadLine(terminal.in)) {
    return Wrap(err, "failed to read confirmation (is stdin available?)");
  }

  // Held until the end, until the repository is closed: a daemon working on
  // the account meanwhile would read directories as they move.
  Result<status::OpenAccount> opened = status::OpenAccount::Open(account.Name, "", alog);
  if (!opened) return opened.error();
  status::Repository& repo = opened->repo();

  Result<std::int64_t> version = repo.GetVersion();
  if (!version) return Wrap(version.error(), "failed to get status repository version");
  if (*version == 3) {
    alog.Info("Account already at target version", {{"version", 3}});
    return Error();
  }
  if (*version != 1 && *version != 2) return Errorf("unsupported schema version: {}", *version);

  // The storage step's connection stays open until the account is done, and
  // is closed before the repository.
  struct CloseClient {
    std::shared_ptr<imap::Client> client;
    ~CloseClient() {
      if (client) client->Close();
    }
  } close_client;
  if (*version == 1) {
    if (Error err = account.ResolveServer(scope)) return Wrap(err, "failed to resolve server");
    if (Error err = account.ResolvePassword(scope)) return Wrap(err, "failed to resolve password");
    alog.Info("Connecting to IMAP server", {{"server", account.Server}});
    Result<std::shared_ptr<imap::Client>> client =
        imap::Connect(scope, account.Server, account.Username, account.Password, account.UseTLS(),
                      std::nullopt, alog);
    if (!client) return Wrap(client.error(), "failed to connect to IMAP server");
    close_client.client = *client;

    Result<std::vector<imap::ListedMailbox>> mailboxes = (*client)->ListMailboxes(scope, false);
    if (!mailboxes) return Wrap(mailboxes.error(), "failed to list mailboxes");
    alog.Info("Discovered mailboxes", {{"count", mailboxes->size()}});
    if (Error err = validateMailboxes(*mailboxes)) return err;
    for (const std::string& name : moveOrder(*mailboxes)) {
      if (Error err = migrateMailbox(account.LocalPath, name, alog)) {
        return WithCause(fmt::format("failed to migrate mailbox {}: {} \u2014 KEEP THE ENTIRE LOG "
                                     "OUTPUT TO UNDERSTAND THE STATE OF THE MIGRATION",
                                     text::Quote(name), err),
                         err);
      }
    }
    if (Error err = repo.SetSchemaVersion(2)) {
      return Wrap(err, "failed to update schema version to 2");
    }
    alog.Info("Storage migration completed successfully");
  }

  if (Error err = migrateSchemaV3(repo, alog)) return Wrap(err, "schema migration failed");
  alog.Info("Migration complete.", {{"account", account.Name}, {"version", 3}});
  return Error();
}

}  // namespace vellmoor::migrate
