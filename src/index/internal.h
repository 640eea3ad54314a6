// The parts of the index mode, for its own files and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/base/sha256.h"
#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "lib/log/log.h"
#include "src/flags/flags.h"
#include "src/flags/uid.h"
#include "src/imap/imap.h"
#include "src/maildir/maildir.h"
#include "src/status/status.h"

namespace vellmoor::index {

// What one mailbox (or one account) came to.
struct Counts {
  std::int64_t identical = 0;
  std::int64_t mismatched = 0;
  std::int64_t missing = 0;
  // The local files left without a status row, which the daemon will take
  // for new messages and upload.
  std::int64_t unrecorded = 0;

  Counts& operator+=(const Counts& o) {
    identical += o.identical;
    mismatched += o.mismatched;
    missing += o.missing;
    unrecorded += o.unrecorded;
    return *this;
  }
  bool operator==(const Counts&) const = default;
};

// A local message file with a UID hint, on its way from the scan to the
// comparison.
struct LocalMessage {
  std::string AbsPath;
  UID TentativeUID = 0;
  flags::FlagList Flags;  // from the file name
};

// How far the local scan may run ahead of the comparisons, and how many
// comparisons (or fetches of the remapping) run at once over the connection.
inline constexpr std::size_t kLocalQueueCapacity = 16;
inline constexpr int kParallelFetches = 16;

// A SHA-256 digest of a message's content.
using Hash = Sha256Digest;

struct HashHasher {
  std::size_t operator()(const Hash& h) const {
    std::size_t v = 0;
    for (std::size_t i = 0; i < sizeof v; ++i) v = (v << 8) | h[i];
    return v;
  }
};

// One server message of a group of equal content.
struct remoteCandidate {
  UID uid = 0;
  flags::FlagList flags;
};

// Server messages by content; within a group, in the order their fetches
// finished.
struct RemoteTable {
  std::unordered_map<Hash, std::vector<remoteCandidate>, HashHasher> groups;
  std::int64_t total = 0;  // messages fetched and hashed
};

// Takes one candidate out of a group that is not empty: the first whose flags
// equal the first preferred list, else the first equal to the second, and so
// on; else the first candidate. The others keep their order.
remoteCandidate pickCandidate(std::vector<remoteCandidate>& group,
                              std::span<const flags::FlagList* const> preferred);

// SHA-256 of the file at `abs_path` with its bare LFs made CRLF. A read
// failure is returned as the Maildir reports it.
Result<Hash> hashLocalMessage(const maildir::Maildir& md, const std::string& abs_path);

// Sends every file of the mailbox that carries a UID hint on `queue`, waiting
// while it is full. Ends with the listing's failure (unchanged), or the scope's
// when it ends first; never closes the queue.
Error scanLocalWithHints(const conc::Scope& scope, const maildir::Maildir& md,
                         const conc::Chan<LocalMessage>& queue);

// Verifies every message read from `queue` until it is closed, at most
// kParallelFetches at once, and records the identical ones (in transactions of
// many rows; a batch that fails is written again row by row). Fails, after every
// verification has ended, with the first failure to write a row ("failed to
// add to status: %w") or of a fetch that lost the connection
// (imap::IsRetriableError); other messages that cannot be fetched or read are
// logged and counted nowhere.
Result<Counts> compareMessages(const conc::Scope& scope,
                               const std::shared_ptr<imap::SelectedClient>& sc,
                               status::Repository& repo, const maildir::Maildir& md,
                               const std::string& mailbox, const conc::Chan<LocalMessage>& queue,
                               const log::Logger& logger);

// The per-account context of the index mode: one connection, the status
// repository, the root of the Maildir tree and the logger. Indexes one
// mailbox at a time.
class accountIndexer {
 public:
  accountIndexer(std::shared_ptr<imap::Client> client, status::Repository& repo,
                 std::string local_path, log::Logger logger)
      : client_(std::move(client)),
        repo_(repo),
        local_path_(std::move(local_path)),
        logger_(std::move(logger)) {}

  // Selects the mailbox and verifies its hinted files, or remaps it when its
  // UIDVALIDITY changed; then counts the local files left without a row.
  // Every failure is the mailbox's.
  Result<Counts> indexMailbox(const conc::Scope& scope, const std::string& mailbox);

  // Rebuilds the rows of a mailbox whose UIDVALIDITY changed by matching local
  // files to server messages by content, then replaces its rows and
  // UIDVALIDITY in one transaction. Never deletes a local file. Counts:
  // identical = remapped + indexed; mismatched = local files left without a
  // row; missing = rows dropped.
  Result<Counts> remapUIDs(const conc::Scope& scope,
                           const std::shared_ptr<imap::SelectedClient>& sc,
                           const maildir::Maildir& md, const std::string& mailbox,
                           std::uint32_t uidvalidity);

  // Fetches every message of the mailbox (kParallelFetches at once) and groups
  // them by the hash of their content. A message gone since the listing is
  // left out. Failures: "failed to list remote messages: %w", or the first
  // fetch failure unchanged (after every fetch has ended).
  Result<RemoteTable> hashRemoteMessages(const conc::Scope& scope,
                                         const std::shared_ptr<imap::SelectedClient>& sc);

 private:
  // Verifies the hinted files of the selected mailbox, whose UIDVALIDITY is
  // the recorded one, and records the identical ones.
  Result<Counts> verifyMailbox(const conc::Scope& scope,
                               const std::shared_ptr<imap::SelectedClient>& sc,
                               const maildir::Maildir& md, const std::string& mailbox);

  std::shared_ptr<imap::Client> client_;
  status::Repository& repo_;
  std::string local_path_;
  log::Logger logger_;
};

}  // namespace vellmoor::index
