// Message records: the flags text and the operations on the messages table.
#include <algorithm>

#include "lib/base/text.h"
#include "src/maildir/maildir.h"
#include "src/status/conn.h"
#include "src/status/status.h"

namespace vellmoor::status {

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

Error ScanUint32(const sqlite::Statement& st, int column, std::uint32_t* out) {
  if (st.ColumnType(column) != SQLITE_INTEGER) {
    return Errorf("converting column {} value {}: not an integer", st.ColumnName(column),
                  text::Quote(st.ColumnText(column)));
  }
  std::int64_t v = st.ColumnInt64(column);
  if (v < 0 || v > 0xffffffffLL) {
    return Errorf("converting column {} value {}: out of range for an unsigned 32-bit number",
                  st.ColumnName(column), v);
  }
  *out = static_cast<std::uint32_t>(v);
  return Error();
}

Result<std::unordered_set<UID>> Repository::GetUIDs(const conc::Scope& scope,
                                                    std::string_view mailbox) {
  Lease lease(conn_.get(), &scope);
  sqlite::Statement* st = nullptr;
  if (Error err = lease.Prepare("SELECT uid FROM messages WHERE mailbox = ?", &st, mailbox)) {
    return Fail(Wrap(err, "failed to query UIDs"));
  }
  std::unordered_set<UID> uids;
  bool row = false;
  while (true) {
    if (Error err = lease.Next(st, &row)) return Fail(Wrap(err, "error iterating rows"));
    if (!row) break;
    UID uid = 0;
    if (Error err = ScanUint32(*st, 0, &uid)) return Fail(Wrap(err, "failed to scan UID"));
    uids.insert(uid);
  }
  return uids;
}

Result<std::optional<MessageStatus>> Repository::GetByUID(const conc::Scope& scope,
                                                          std::string_view mailbox, UID uid) {
  Lease lease(conn_.get(), &scope);
  sqlite::Statement* st = nullptr;
  Error err = lease.Row("SELECT filename, flags FROM messages WHERE mailbox = ? AND uid = ?", &st,
                        mailbox, uid);
  if (Is(err, sqlite::ErrNoRows)) return std::nullopt;
  if (err) return Fail(Wrapf(err, "failed to query message {}", uid));
  return MessageStatus{uid, st->ColumnText(0), splitFlags(st->ColumnText(1))};
}

Result<std::optional<MessageStatus>> Repository::GetByFilename(const conc::Scope& scope,
                                                               std::string_view mailbox,
                                                               std::string_view filename) {
  // The prefix goes into the pattern as it is: its "%" and "_" act as
  // wildcards, and ASCII letters match either case.
  std::string pattern = maildir::ExtractUniquePrefix(filename);
  pattern += '%';
  Lease lease(conn_.get(), &scope);
  sqlite::Statement* st = nullptr;
  Error err =
      lease.Row("SELECT uid, filename, flags FROM messages WHERE mailbox = ? AND filename LIKE ?",
                &st, mailbox, pattern);
  MessageStatus msg;
  if (!err) {
    err = ScanUint32(*st, 0, &msg.UID);
  }
  if (Is(err, sqlite::ErrNoRows)) return std::nullopt;
  if (err) return Fail(Wrapf(err, "failed to query message by filename {}", filename));
  msg.Filename = st->ColumnText(1);
  msg.Flags = splitFlags(st->ColumnText(2));
  return msg;
}

Result<MailboxMessages> Repository::GetAllByMailbox(const conc::Scope& scope,
                                                    std::string_view mailbox) {
  Lease lease(conn_.get(), &scope);
  sqlite::Statement* st = nullptr;
  if (Error err = lease.Prepare("SELECT uid, filename, flags FROM messages WHERE mailbox = ?", &st,
                                mailbox)) {
    return Fail(Wrap(err, "failed to query messages"));
  }
  MailboxMessages out;
  bool row = false;
  while (true) {
    if (Error err = lease.Next(st, &row)) return Fail(Wrap(err, "error iterating rows"));
    if (!row) break;
    auto msg = std::make_shared<MessageStatus>();
    if (Error err = ScanUint32(*st, 0, &msg->UID)) return Fail(Wrap(err, "failed to scan message"));
    msg->Filename = st->ColumnText(1);
    msg->Flags = splitFlags(st->ColumnText(2));
    out.by_prefix[maildir::ExtractUniquePrefix(msg->Filename)] = msg;
    out.by_uid[msg->UID] = std::move(msg);
  }
  return out;
}

Error Repository::Add(std::string_view mailbox, UID uid, std::string_view filename,
                      const flags::FlagList& flags) {
  Lease lease(conn_.get(), nullptr);
  return Wrapf(lease.Exec("INSERT OR REPLACE INTO messages (mailbox, uid, filename, flags) "
                          "VALUES (?, ?, ?, ?)",
                          mailbox, uid, filename, joinFlags(flags)),
               "failed to add message {}", uid);
}

Error Repository::Remove(std::string_view mailbox, UID uid) {
  Lease lease(conn_.get(), nullptr);
  return Wrapf(lease.Exec("DELETE FROM messages WHERE mailbox = ? AND uid = ?", mailbox, uid),
               "failed to remove message {}", uid);
}

Error Repository::UpdateFlags(std::string_view mailbox, UID uid, std::string_view filename,
                              const flags::FlagList& flags) {
  // The update and the count of changed rows under one hold of the connection,
  // so that the count is this update's.
  Lease lease(conn_.get(), nullptr);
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
