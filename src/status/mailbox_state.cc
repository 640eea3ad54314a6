// Mailbox state (UIDVALIDITY, HIGHESTMODSEQ), the schema version and free SQL.
#include <cstdint>

#include "lib/base/text.h"
#include "src/status/conn.h"
#include "src/status/pending.h"
#include "src/status/status.h"

namespace vellmoor::status {
namespace {

// HIGHESTMODSEQ is unsigned 64-bit and the engine's integers are signed 64-bit:
// the value is stored as the integer with the same bits, so that values above
// 2^63-1 survive (they read as negative numbers in other tools).
std::int64_t ToStored(std::uint64_t modseq) { return static_cast<std::int64_t>(modseq); }
std::uint64_t FromStored(std::int64_t stored) { return static_cast<std::uint64_t>(stored); }

Result<std::uint64_t> ScanModSeq(const sqlite::Statement& st, int column) {
  if (st.ColumnType(column) != SQLITE_INTEGER) {
    return Fail(Errorf("converting column {} value {}: not an integer", st.ColumnName(column),
                       text::Quote(st.ColumnText(column))));
  }
  return FromStored(st.ColumnInt64(column));
}

// The value of the first column of the row `st` stands on, when there is one.
template <typename T>
Result<T> ScanRow(const Result<sqlite::Statement*>& st,
                  Result<T> (*scan)(const sqlite::Statement&, int)) {
  if (!st) return Fail(st.error());
  return scan(**st, 0);
}

const Error kExpectedInteger = vellmoor::NewError("expected integer");
const Error kOutOfRange = vellmoor::NewError("value out of range");

// Reads a decimal integer at the start of `s` in the manner of scanf's "%d":
// leading blanks skipped, one optional sign, the digits; the rest is ignored.
// The number must fit a signed 64-bit integer.
Result<std::int64_t> ScanDecimal(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  if (i == s.size()) return Fail(ErrUnexpectedEOF);
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  if (i == s.size() || s[i] < '0' || s[i] > '9') return Fail(kExpectedInteger);
  // The magnitude, at most 2^63 (the magnitude of the smallest value).
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(s[i] - '0');
    if (magnitude > (kLimit - digit) / 10) return Fail(kOutOfRange);
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude == kLimit) return Fail(kOutOfRange);
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

Result<std::optional<std::uint32_t>> Repository::GetUIDValidity(std::string_view mailbox) {
  Lease lease(conn_.get(), nullptr);
  Result<std::uint32_t> value = ScanRow(
      lease.Row("SELECT uidvalidity FROM mailbox_state WHERE mailbox = ?", mailbox), ScanUint32);
  if (!value && Is(value.error(), sqlite::ErrNoRows)) return std::nullopt;
  if (!value) return Fail(Wrap(value.error(), "failed to query UIDValidity"));
  return *value;
}

Error Repository::EnsureUIDValidity(std::string_view mailbox, std::uint32_t server) {
  Lease lease(conn_.get(), nullptr);
  // Insert first: success means the mailbox is seen for the first time. Any
  // failure of the insert (mostly the row already being there) is answered by
  // reading the recorded value.
  if (!lease.Exec("INSERT INTO mailbox_state (mailbox, uidvalidity, highestmodseq) "
                  "VALUES (?, ?, 0)",
                  mailbox, server)) {
    return Error();
  }
  Result<std::uint32_t> stored = ScanRow(
      lease.Row("SELECT uidvalidity FROM mailbox_state WHERE mailbox = ?", mailbox), ScanUint32);
  if (!stored) return Wrap(stored.error(), "failed to query existing UIDValidity");
  if (*stored == server) return Error();
  return MakeError<UIDValidityMismatchError>(std::string(mailbox), *stored, server);
}

Error Repository::ResetMailbox(std::string_view mailbox, std::uint32_t uidvalidity,
                               const std::vector<MessageStatus>& records) {
  Lease lease(conn_.get(), nullptr);
  if (Error err = lease.Ready()) return Wrap(err, "failed to begin transaction");
  // Rolled back on every way out unless committed.
  Result<sqlite::Transaction> tx = sqlite::Transaction::Begin(lease.db());
  if (!tx) return Wrap(tx.error(), "failed to begin transaction");
  if (Error err = lease.Exec("DELETE FROM messages WHERE mailbox = ?", mailbox)) {
    return Wrap(err, "failed to delete messages");
  }
  const auto [low, high] = PendingRange(mailbox);
  if (Error err = lease.Exec("DELETE FROM metadata WHERE key > ? AND key < ?", low, high)) {
    return Wrap(err, "failed to delete messages");
  }
  if (Error err = ForgetFolderPrint(lease, mailbox)) return Wrap(err, "failed to delete messages");
  for (const MessageStatus& msg : records) {
    if (Error err =
            lease.Exec("INSERT INTO messages (mailbox, uid, filename, flags) VALUES (?, ?, ?, ?)",
                       mailbox, msg.UID, msg.Filename, joinFlags(msg.Flags))) {
      return Wrapf(err, "failed to insert message {}", msg.UID);
    }
  }
  if (Error err = lease.Exec("INSERT OR REPLACE INTO mailbox_state (mailbox, uidvalidity, "
                             "highestmodseq) VALUES (?, ?, 0)",
                             mailbox, uidvalidity)) {
    return Wrap(err, "failed to reset mailbox state");
  }
  return Wrap(tx->Commit(), "failed to commit transaction");
}

Result<std::uint64_t> Repository::GetHighestModSeq(std::string_view mailbox) {
  Lease lease(conn_.get(), nullptr);
  Result<std::uint64_t> value = ScanRow(
      lease.Row("SELECT highestmodseq FROM mailbox_state WHERE mailbox = ?", mailbox), ScanModSeq);
  if (!value && Is(value.error(), sqlite::ErrNoRows)) return 0;
  if (!value) return Fail(Wrap(value.error(), "failed to query HIGHESTMODSEQ"));
  return *value;
}

Error Repository::SetHighestModSeq(std::string_view mailbox, std::uint64_t value,
                                   std::uint64_t expected) {
  // The update checks the expected value itself, so of two writers that read
  // the same value only the first succeeds. The count of changed rows and the
  // explanation are read under the same hold of the connection.
  Lease lease(conn_.get(), nullptr);
  if (Error err = lease.Exec(
          "UPDATE mailbox_state SET highestmodseq = ? WHERE mailbox = ? AND highestmodseq = ?",
          ToStored(value), mailbox, ToStored(expected))) {
    return Wrap(err, "failed to update HIGHESTMODSEQ");
  }
  if (lease.db().Changes() > 0) return Error();
  Result<std::uint64_t> found = ScanRow(
      lease.Row("SELECT highestmodseq FROM mailbox_state WHERE mailbox = ?", mailbox), ScanModSeq);
  if (!found && Is(found.error(), sqlite::ErrNoRows)) {
    return Errorf("mailbox {} not found in mailbox_state table", mailbox);
  }
  if (!found) return Wrap(found.error(), "failed to check current MODSEQ");
  return Errorf("MODSEQ changed since read: expected {}, found {}", expected, *found);
}

Result<std::int64_t> Repository::GetVersion() {
  Lease lease(conn_.get(), nullptr);
  Result<sqlite::Statement*> st =
      lease.Row("SELECT value FROM metadata WHERE key = 'schema_version'");
  // No recorded version counts as version 1.
  if (!st && Is(st.error(), sqlite::ErrNoRows)) return 1;
  if (!st) return Fail(Wrap(st.error(), "failed to query schema version"));
  const std::string text = (*st)->ColumnText(0);
  Result<std::int64_t> version = ScanDecimal(text);
  if (!version) return Fail(Wrapf(version.error(), "invalid schema version {}", text::Quote(text)));
  return *version;
}

Error Repository::SetSchemaVersion(int version) {
  Lease lease(conn_.get(), nullptr);
  return Wrap(
      lease.Exec("INSERT OR REPLACE INTO metadata (key, value) VALUES ('schema_version', ?)",
                 fmt::format("{}", version)),
      "failed to set schema version");
}

}  // namespace vellmoor::status
