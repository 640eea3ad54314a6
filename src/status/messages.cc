// Message records: the flags text and the operations on the messages table.
#include <algorithm>

#include "lib/base/text.h"
#include "src/maildir/maildir.h"
#include "src/status/conn.h"
#include "src/status/status.h"

namespace vellmoor::status {

// Sorts a copy, so one set of flags written in any order gives one text. For example, {"S", "F"}
// gives "F,S". Duplicates are kept, and an empty list gives "".
std::string joinFlags(const flags::FlagList& flags) {
  std::vector<std::string> sorted = flags;
  // std::string compares its characters as unsigned bytes.
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ',';
    out += sorted[i];
  }
  return out;
}

// An empty text gives an empty list, not one empty flag. Otherwise each comma ends a field, so
// "a,,b" gives {"a", "", "b"} and "a," gives {"a", ""}.
flags::FlagList splitFlags(std::string_view text) {
  flags::FlagList out;
  if (text.empty()) return out;
  while (true) {
    std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The type test refuses NULL, text and real values. The range test then keeps 0 to 4294967295, so
// a negative or wider stored number fails instead of wrapping.
Result<std::uint32_t> ScanUint32(const sqlite::Statement& st, int column) {
  if (st.ColumnType(column) != SQLITE_INTEGER) {
    return Fail(Errorf("converting column {} value {}: not an integer", st.ColumnName(column),
                       text::Quote(st.ColumnText(column))));
  }
  std::int64_t v = st.ColumnInt64(column);
  if (v < 0 || v > 0xffffffffLL) {
    return Fail(Errorf("converting column {} value {}: out of range for an unsigned 32-bit number",
                       st.ColumnName(column), v));
  }
  return static_cast<std::uint32_t>(v);
}

// Expects the statement's columns in the order uid, filename, flags, as in the queries that call
// it.
Result<MessageStatus> ScanMessage(const sqlite::Statement& st) {
  Result<UID> uid = ScanUint32(st, 0);
  if (!uid) return Fail(uid.error());
  return MessageStatus{*uid, st.ColumnText(1), splitFlags(st.ColumnText(2))};
}

// Passing the scope lets the progress handler interrupt this look-up once the scope ends.
Result<std::unordered_set<UID>> Repository::GetUIDs(const conc::Scope& scope,
                                                    std::string_view mailbox) {
  Lease lease(conn_.get(), &scope);
  return lease.UIDs("SELECT uid FROM messages WHERE mailbox = ?", mailbox);
}

Result<std::optional<MessageStatus>> Repository::GetByUID(const conc::Scope& scope,
                                                          std::string_view mailbox, UID uid) {
  Lease lease(conn_.get(), &scope);
  Result<sqlite::Statement*> st =
      lease.Row("SELECT filename, flags FROM messages WHERE mailbox = ? AND uid = ?", mailbox, uid);
  // A missing row is an answer (nullopt); any other failure is wrapped with the UID.
  if (!st && Is(st.error(), sqlite::ErrNoRows)) return std::nullopt;
  if (!st) return Fail(Wrapf(st.error(), "failed to query message {}", uid));
  return MessageStatus{uid, (*st)->ColumnText(0), splitFlags((*st)->ColumnText(1))};
}

// When several rows match the pattern, the query has no ORDER BY, so which row comes back is not
// fixed.
Result<std::optional<MessageStatus>> Repository::GetByFilename(const conc::Scope& scope,
                                                               std::string_view mailbox,
                                                               std::string_view filename) {
  // The prefix goes into the pattern as it is: its "%" and "_" act as
  // wildcards, and ASCII letters match either case.
  std::string pattern = maildir::ExtractUniquePrefix(filename);
  pattern += '%';
  Lease lease(conn_.get(), &scope);
  Result<sqlite::Statement*> st =
      lease.Row("SELECT uid, filename, flags FROM messages WHERE mailbox = ? AND filename LIKE ?",
                mailbox, pattern);
  Result<MessageStatus> msg = st ? ScanMessage(**st) : Fail(st.error());
  if (!msg && Is(msg.error(), sqlite::ErrNoRows)) return std::nullopt;
  if (!msg) return Fail(Wrapf(msg.error(), "failed to query message by filename {}", filename));
  return std::move(*msg);
}

// Each row is one shared object reached from both maps. When two rows share a unique prefix,
// by_prefix keeps the later one while by_uid keeps both.
Result<MailboxMessages> Repository::GetAllByMailbox(const conc::Scope& scope,
                                                    std::string_view mailbox) {
  Lease lease(conn_.get(), &scope);
  Result<sqlite::Statement*> st =
      lease.Prepare("SELECT uid, filename, flags FROM messages WHERE mailbox = ?", mailbox);
  if (!st) return Fail(Wrap(st.error(), "failed to query messages"));
  MailboxMessages out;
  while (true) {
    Result<bool> row = lease.Next(*st);
    if (!row) return Fail(Wrap(row.error(), "error iterating rows"));
    if (!*row) break;
    Result<MessageStatus> scanned = ScanMessage(**st);
    if (!scanned) return Fail(Wrap(scanned.error(), "failed to scan message"));
    auto msg = std::make_shared<MessageStatus>(std::move(*scanned));
    out.by_prefix[maildir::ExtractUniquePrefix(msg->Filename)] = msg;
    out.by_uid[msg->UID] = std::move(msg);
  }
  return out;
}

// The print is forgotten before the insert and outside any transaction, so it stays forgotten even
// when the insert fails.
Error Repository::Add(std::string_view mailbox, UID uid, std::string_view filename,
                      const flags::FlagList& flags) {
  Lease lease(conn_.get(), nullptr);
  if (Error err = ForgetFolderPrint(lease, mailbox)) return Wrapf(err, "failed to add message {}", uid);
  return Wrapf(lease.Exec("INSERT OR REPLACE INTO messages (mailbox, uid, filename, flags) "
                          "VALUES (?, ?, ?, ?)",
                          mailbox, uid, filename, joinFlags(flags)),
               "failed to add message {}", uid);
}

// Deleting a UID that has no row is not an error.
Error Repository::Remove(std::string_view mailbox, UID uid) {
  Lease lease(conn_.get(), nullptr);
  if (Error err = ForgetFolderPrint(lease, mailbox)) {
    return Wrapf(err, "failed to remove message {}", uid);
  }
  return Wrapf(lease.Exec("DELETE FROM messages WHERE mailbox = ? AND uid = ?", mailbox, uid),
               "failed to remove message {}", uid);
}

// Writes the new file name along with the flags, since a change of flags renames a Maildir file.
Error Repository::UpdateFlags(std::string_view mailbox, UID uid, std::string_view filename,
                              const flags::FlagList& flags) {
  // The update and the count of changed rows under one hold of the connection,
  // so that the count is this update's.
  Lease lease(conn_.get(), nullptr);
  if (Error err = ForgetFolderPrint(lease, mailbox)) {
    return Wrapf(err, "failed to update flags for message {}", uid);
  }
  if (Error err =
          lease.Exec("UPDATE messages SET flags = ?, filename = ? WHERE mailbox = ? AND uid = ?",
                     joinFlags(flags), filename, mailbox, uid)) {
    return Wrapf(err, "failed to update flags for message {}", uid);
  }
  // A row whose values stay the same still counts as changed: 0 means no row.
  if (lease.db().Changes() == 0) return Errorf("message {} not found in status repository", uid);
  return Error();
}

}  // namespace vellmoor::status
