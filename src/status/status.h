// The status repository: one SQLite database per account holding the last
// state on which the IMAP server and the local Maildir tree agreed. The
// component also owns the account's lock (lock.h); the modes open both
// together with OpenAccount (account.h).
//
// Per mailbox it records every synchronised message (UID, bare file name,
// flags) and the mailbox's UIDVALIDITY and HIGHESTMODSEQ; its metadata holds
// the account name and the schema version. The database lies in
// <state dir>/vellmoor/<sanitised name>-<digest>.db.
//
// Thread-safety: one Repository is shared by every task of an account. It holds
// one database connection, and every statement (a transaction, or a multi-row
// read until its rows are consumed) has it to itself: callers on many threads
// may call the operations at the same time and their statements run one after
// another. The four message look-ups stop waiting for the connection when the
// caller's scope ends, and fail with the scope's failure inside their message
// when it ends while they run; every other operation runs to its end once
// called. Init and Close are the exceptions: call Init before sharing the
// repository and Close after every other call has returned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/conc/scope.h"
#include "src/flags/flags.h"
#include "src/flags/uid.h"
#include "src/maildir/maildir.h"

namespace vellmoor::status {

// One synchronised message as recorded.
struct MessageStatus {
  ::vellmoor::UID UID = 0;
  std::string Filename;   // bare name, no directory
  flags::FlagList Flags;  // in the order stored (sorted when written by this repository)

  bool operator==(const MessageStatus&) const = default;
};

// Every record of one mailbox in one buffer, in file-name order, with its
// flags as a set: what the local scan compares a folder with (50,000 rows
// take about 3 MB).
struct RowTable {
  struct Row {
    ::vellmoor::UID UID = 0;
    std::uint32_t at = 0;      // where the file name begins in `names`
    std::uint16_t size = 0;    // its length
    std::uint16_t prefix = 0;  // the length of its unique prefix
    flags::SystemFlags flags;  // the system flags among the recorded ones
    bool others = false;       // flags besides those are recorded: see Flags
  };
  std::string names;
  std::vector<Row> rows;
  // The whole recorded flag list of each row with `others` set (rows written
  // by something other than this program; normally none).
  std::vector<std::pair<::vellmoor::UID, flags::FlagList>> otherFlags;

  std::string_view Name(const Row& r) const { return {names.data() + r.at, r.size}; }
  std::string_view Prefix(const Row& r) const { return {names.data() + r.at, r.prefix}; }
  // The recorded flags of `r`, as MessageStatus holds them.
  flags::FlagList Flags(const Row& r) const;
};

// Every record of one mailbox, indexed twice. Both maps share the same records,
// so a change made through one is seen through the other.
struct MailboxMessages {
  // By unique prefix of the file name; when several rows share a prefix, the
  // one read last.
  std::unordered_map<std::string, std::shared_ptr<MessageStatus>> by_prefix;
  // By UID; every row.
  std::unordered_map<UID, std::shared_ptr<MessageStatus>> by_uid;
};

// The failure of a write that would record a UID that the mailbox already
// has a row for (MessageWrite::Kind::kAddNew).
inline const Error ErrUIDRecorded = Sentinel("UID is already recorded");

// The server reports a UIDVALIDITY other than the one recorded for the mailbox:
// its recorded UIDs no longer name the same messages. Returned bare by
// Repository::EnsureUIDValidity; test for it with As<UIDValidityMismatchError>.
class UIDValidityMismatchError : public ErrorNode {
 public:
  UIDValidityMismatchError(std::string mailbox, std::uint32_t stored, std::uint32_t server)
      : Mailbox(std::move(mailbox)), Stored(stored), Server(server) {}

  // "UIDValidity mismatch for mailbox INBOX: server has 7 but database has 5"
  std::string Message() const override;

  std::string Mailbox;
  std::uint32_t Stored;  // recorded in the repository
  std::uint32_t Server;  // reported by the server now
};

// What stat(2) tells of a file's identity and content: what changes when the
// file is written to or replaced, but not when it is only renamed (as a mail
// reader does to change its flags).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeSec = 0;  // the modification time
  std::int64_t mtimeNsec = 0;

  bool operator==(const FileStamp&) const = default;
};

// A single-message operation that changes one side and then records the
// change in its row: noted before its first change, and removed again in the
// same transaction as the row. A process that dies between the change and the
// row leaves the entry behind, and the next synchronisation of the mailbox
// finishes the operation from it instead of taking the change for a new one
// (sync's settle step). Kept in the metadata table, one entry per mailbox,
// kind and message, so that no schema change is needed.
//
// kCheck is no operation cut short but one to come: the file `filename`,
// uploaded as `uid` while it may still have been written to, is looked at
// again once it has been left alone for a while; when it is no longer as it
// was read (`stamp`), the server's copy is replaced.
struct PendingOp {
  enum class Kind {
    kDownload,     // a fetched message being stored as `filename` with `newFlags`
    kUpload,       // the file `filename` being appended with `newFlags`
    kRemoteFlags,  // a STORE of Diff(oldFlags, newFlags) for `uid`, file `filename`
    kLocalFlags,   // the rename of `filename` to `newFilename` for `uid`
    kCheck,        // the file `filename`, recorded as `uid`, read as `stamp`
  };
  Kind kind = Kind::kDownload;
  ::vellmoor::UID uid = 0;   // every kind but kUpload
  std::string filename;      // see Kind
  std::string newFilename;   // kLocalFlags
  flags::FlagList oldFlags;  // kRemoteFlags, kLocalFlags: the row's
  flags::FlagList newFlags;  // see Kind
  // kRemoteFlags and kUpload: the mailbox's HIGHESTMODSEQ before the command;
  // what the command changed carries a higher modification sequence.
  std::uint64_t modSeq = 0;
  std::string digest;   // kUpload: SHA-256 (hex) of the content as appended
  bool landed = false;  // kUpload: stored by the server under a UID it did not name
  // kUpload: when it was noted (s since the epoch; 0 for an entry of a build
  // that did not say).
  std::int64_t notedAt = 0;
  // kUpload: the size of the content as appended, in bytes (0 for an entry of
  // a build that did not say).
  std::uint64_t size = 0;
  // kUpload, once `landed`: the server's UIDNEXT when it was marked so (above
  // every UID the server had given, the copy's among them), which no message
  // that arrived later is below. 0 for an entry of a build that did not say.
  ::vellmoor::UID uidNext = 0;
  FileStamp stamp;  // kCheck

  bool operator==(const PendingOp&) const = default;
  // What tells two entries of one mailbox apart: the UID, or for an upload
  // the file's unique prefix.
  std::string id() const;
};

// The text form of a flag list in the database: the flags sorted by their
// bytes and joined with ","; duplicates stay, nothing is escaped; no flags give
// the empty text.
std::string joinFlags(const flags::FlagList& flags);

// The inverse of joinFlags: the empty text gives no flags, any other text is
// split at every "," (pieces are kept as they are, empty ones included).
flags::FlagList splitFlags(std::string_view text);

class Repository {
 public:
  // Closes the database if it is open.
  ~Repository();
  Repository(Repository&&) noexcept;
  Repository& operator=(Repository&&) noexcept;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // ---- Opening and closing ----

  // Creates <state dir>/vellmoor (mode 0700, with missing parents), opens or
  // creates the database (WAL journal, synchronous FULL, foreign keys on, busy
  // time-out 5000 ms), creates missing tables and indexes, records the account
  // name and, when no schema version is recorded yet, records 3 for a database
  // without message rows and 1 for one with rows. A recorded version is never
  // changed here. Failures:
  //   "failed to create status directory: %w"
  //   "failed to open database: %w"        (before the file is touched)
  //   "failed to initialise schema: %w"    (the file cannot be opened or
  //                                         created, is not a database, or the
  //                                         schema cannot be created)
  //   "failed to store account metadata: %w"
  //   "failed to check messages table: %w"
  //   "failed to initialize schema version: %w"
  // After a failure nothing is left open. Call once, before sharing.
  Error Init();

  // Closes the database if Init opened it; success otherwise. Waits for a
  // statement still running. Every later operation fails.
  Error Close();

  // The database's file name (no directory): the sanitised account name cut to
  // 32 bytes, "-", the first 16 hex digits of the SHA-256 of the account name,
  // ".db". For "abc": "abc-ba7816bf8f01cfea.db".
  std::string getDatabaseFilename() const;

  // The account name reduced to ASCII letters, digits, "-", "_" and "."; every
  // other character (a code point, or one byte of invalid UTF-8) becomes "_";
  // leading and trailing "_" are dropped; an empty result is "account".
  static std::string sanitizeFilename(std::string_view name);

  const std::string& accountName() const { return account_name_; }
  const std::string& stateDir() const { return state_dir_; }
  // <state dir>/vellmoor/<getDatabaseFilename()>.
  std::string databasePath() const;

  // ---- Message records ----
  // A look-up that finds nothing is no failure. On failure no result.

  // The UIDs recorded for `mailbox` (empty when none). Failures: "failed to
  // query UIDs: %w", "failed to scan UID: %w", "error iterating rows: %w" (the
  // scope ended while the rows were read).
  Result<std::unordered_set<UID>> GetUIDs(const conc::Scope& scope, std::string_view mailbox);

  // The record of `uid` in `mailbox`, or nullopt. Failure: "failed to query
  // message %d: %w".
  Result<std::optional<MessageStatus>> GetByUID(const conc::Scope& scope, std::string_view mailbox,
                                                UID uid);

  // The first record of `mailbox` whose file name is LIKE the unique prefix of
  // `filename` (the text before its first ":2,") followed by "%", or nullopt.
  // The prefix goes into the pattern unescaped: "_" in it matches any one
  // character, "%" any run, ASCII letters match either case. Failure: "failed
  // to query message by filename %s: %w" (the given name).
  Result<std::optional<MessageStatus>> GetByFilename(const conc::Scope& scope,
                                                     std::string_view mailbox,
                                                     std::string_view filename);

  // The record of `mailbox` whose file name has exactly the unique prefix
  // `prefix` (as ExtractUniquePrefix gives it): the name is `prefix` itself or
  // begins with `prefix` and ":2,", compared byte for byte. When several rows
  // share it, the one with the smallest name. nullopt when there is none.
  // Failure: "failed to query message by prefix %s: %w".
  Result<std::optional<MessageStatus>> GetByUniquePrefix(const conc::Scope& scope,
                                                         std::string_view mailbox,
                                                         std::string_view prefix);

  // The UIDs of `uids` that have a row in `mailbox`, in the order of `uids`,
  // found with one query. Failures: "failed to query UIDs: %w", "failed to
  // scan UID: %w", "error iterating rows: %w".
  Result<std::vector<UID>> FilterRecordedUIDs(const conc::Scope& scope, std::string_view mailbox,
                                              const std::vector<UID>& uids);

  // The records of `uids` in `mailbox` that exist, by UID, read with one
  // query. Failures: "failed to query messages: %w", "failed to scan message:
  // %w", "error iterating rows: %w".
  Result<std::unordered_map<UID, MessageStatus>> GetByUIDs(const conc::Scope& scope,
                                                           std::string_view mailbox,
                                                           const std::vector<UID>& uids);

  // Every record of `mailbox`, read with one query. Failures: "failed to query
  // messages: %w", "failed to scan message: %w", "error iterating rows: %w".
  Result<MailboxMessages> GetAllByMailbox(const conc::Scope& scope, std::string_view mailbox);

  // Every record of `mailbox` as a RowTable, read with one query in file-name
  // order (the (mailbox, filename) index). Fails as GetAllByMailbox does.
  Result<RowTable> ReadRows(const conc::Scope& scope, std::string_view mailbox);

  // Records a message, replacing the row of the same mailbox and UID.
  // Failure: "failed to add message %d: %w".
  Error Add(std::string_view mailbox, UID uid, std::string_view filename,
            const flags::FlagList& flags);

  // Records every message of `records` as Add does, in one transaction: all
  // of them or, on failure, none. Failures: "failed to begin transaction: %w",
  // "failed to add message %d: %w", "failed to commit transaction: %w".
  Error AddAll(std::string_view mailbox, const std::vector<MessageStatus>& records);

  // Deletes a message's row; a missing row is success. Failure: "failed to
  // remove message %d: %w".
  Error Remove(std::string_view mailbox, UID uid);

  // Replaces the file name and flags of an existing row. Failures: "failed to
  // update flags for message %d: %w", "message %d not found in status
  // repository" (no row; nothing written).
  Error UpdateFlags(std::string_view mailbox, UID uid, std::string_view filename,
                    const flags::FlagList& flags);

  // One write of a message record, for ApplyWrites: what Add, Remove or
  // UpdateFlags would do with the same arguments. kAddNew is Add for a UID
  // that must be new: when the mailbox has a row for it already, that row
  // stays as it is and the write fails with "failed to add message %d: %w"
  // around ErrUIDRecorded.
  //
  // kPend records `pending` as an operation under way in `mailbox` (replacing
  // an entry of the same kind and id), kSettle removes it (a missing entry is
  // success). Any other write given a `pending` removes that entry together
  // with its own change, in one step: both or, when the write fails, neither.
  struct MessageWrite {
    enum class Kind { kAdd, kAddNew, kRemove, kUpdateFlags, kPend, kSettle };
    Kind kind = Kind::kAdd;
    std::string mailbox;
    ::vellmoor::UID uid = 0;
    std::string filename;   // kAdd, kAddNew and kUpdateFlags
    flags::FlagList flags;  // kAdd, kAddNew and kUpdateFlags
    std::optional<PendingOp> pending;
  };

  // Runs `writes` in their order in one transaction, so that they cost one
  // commit (one flush to disk) instead of one each. Each write does what Add,
  // Remove or UpdateFlags does and fails as they do (forgetting the folder
  // print of its mailbox, as they do); a write that fails changes nothing and
  // does not keep the others from being committed. When
  // the transaction itself fails (it cannot begin, an engine failure ends it,
  // or the commit fails), every write that it would have committed fails with
  // that failure inside the write's own context. Returns one result per write,
  // success once committed.
  std::vector<Error> ApplyWrites(const std::vector<MessageWrite>& writes);

  // The operations under way recorded for `mailbox` (MessageWrite::Kind::kPend),
  // in no particular order. Failures: "failed to query pending operations:
  // %w", "failed to read pending operation %s: %w" (an entry that does not
  // decode).
  Result<std::vector<PendingOp>> GetPending(std::string_view mailbox);

  // The print of the mailbox's folder (maildir::FolderPrint) as it was when
  // the rows last agreed with it, or nullopt. The synchroniser records it
  // after a local scan that left nothing to do and moves it on with its own
  // changes of the folder; a folder with that print has nothing to push.
  // Every write of a message row forgets it, by Add, AddAll, Remove,
  // UpdateFlags and ResetMailbox (the maintenance modes change rows behind
  // the synchroniser's back) and by ApplyWrites (in the same transaction as
  // the row); notes of operations under way leave it. Failure: "failed to
  // query folder print: %w".
  Result<std::optional<maildir::FolderPrint>> GetFolderPrint(std::string_view mailbox);
  // Records `print` for `mailbox`, or forgets it for nullopt. Failure:
  // "failed to store folder print: %w".
  Error SetFolderPrint(std::string_view mailbox, std::optional<maildir::FolderPrint> print);

  // ---- Mailbox state and schema version ----

  // The recorded UIDVALIDITY, or nullopt when the mailbox has no state row.
  // Failure: "failed to query UIDValidity: %w".
  Result<std::optional<std::uint32_t>> GetUIDValidity(std::string_view mailbox);

  // Records `server` as the mailbox's UIDVALIDITY (HIGHESTMODSEQ 0) when it
  // has none; otherwise compares. Failures: a bare UIDValidityMismatchError
  // when the recorded value differs, "failed to query existing UIDValidity: %w".
  Error EnsureUIDValidity(std::string_view mailbox, std::uint32_t server);

  // In one transaction: deletes every message row and every pending operation
  // of `mailbox` (their UIDs name other messages now), inserts `records` in
  // order (a UID given twice fails), and sets the state row to `uidvalidity`
  // with HIGHESTMODSEQ 0. Nothing changes on failure. Failures:
  // "failed to begin transaction: %w", "failed to delete messages: %w",
  // "failed to insert message %d: %w", "failed to reset mailbox state: %w",
  // "failed to commit transaction: %w".
  Error ResetMailbox(std::string_view mailbox, std::uint32_t uidvalidity,
                     const std::vector<MessageStatus>& records);

  // The recorded HIGHESTMODSEQ; 0 when none or no state row. Failure: "failed
  // to query HIGHESTMODSEQ: %w".
  Result<std::uint64_t> GetHighestModSeq(std::string_view mailbox);

  // Compare-and-set: stores `value` only when the recorded HIGHESTMODSEQ is
  // `expected` (also when `value` equals it). Values above 2^63-1 are stored
  // as the signed 64-bit integer of the same bits and read back unchanged.
  // Failures: "failed to update HIGHESTMODSEQ: %w", "mailbox %s not found in
  // mailbox_state table", "failed to check current MODSEQ: %w",
  // "MODSEQ changed since read: expected %d, found %d" (nothing written).
  Error SetHighestModSeq(std::string_view mailbox, std::uint64_t value, std::uint64_t expected);

  // The recorded schema version; 1 when none is recorded. Failures: "failed to
  // query schema version: %w", "invalid schema version %q: %w" (the text does
  // not begin with a decimal integer within the signed 64-bit range).
  Result<std::int64_t> GetVersion();

  // Records `version` as the schema version. Failure: "failed to set schema
  // version: %w".
  Error SetSchemaVersion(int version);

  // Runs a free SQL text without parameters. Failure: "failed to execute SQL: %w".
  Error ExecSQL(const std::string& sql);

  // ---- Schema changes (the migration) ----

  // Whether `table` has a column named `column`; false when the table does not
  // exist. Failure: "failed to read columns of <table>: %w".
  Result<bool> HasColumn(std::string_view table, std::string_view column);

  // Runs `sql` (free SQL without parameters) and records `version` as the
  // schema version in one transaction: both happen or neither does. Failures:
  // "failed to begin transaction: %w", "failed to execute SQL: %w", "failed to
  // set schema version: %w", "failed to commit transaction: %w".
  Error ExecSQLAndSetSchemaVersion(const std::string& sql, int version);

 private:
  struct Conn;  // the connection and its guard (conn.h)
  friend class Lease;
  friend Repository New(std::string account_name, std::string state_dir);
  Repository(std::string account_name, std::string state_dir);

  std::string account_name_;
  std::string state_dir_;
  std::unique_ptr<Conn> conn_;
};

// A repository for `account_name` whose state directory is `state_dir` when
// not empty, else $XDG_STATE_HOME when not empty, else $HOME/.local/state (a
// missing HOME counts as empty, giving .local/state under the working
// directory). Touches no file; the database is opened by Init.
Repository New(std::string account_name, std::string state_dir);

}  // namespace vellmoor::status
