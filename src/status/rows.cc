// The local scan's view of the rows (RowTable) and the folder print.
#include <charconv>

#include "src/status/conn.h"
#include "src/status/status.h"

namespace vellmoor::status {
namespace {

// Builds the metadata key of a mailbox's folder print: "folder\t" followed by the mailbox name, so
// "INBOX" gives "folder\tINBOX" and each mailbox has one entry.
std::string FolderPrintKey(std::string_view mailbox) {
  std::string key = "folder\t";
  key += mailbox;
  return key;
}

}  // namespace

// Rows with `others` set keep their whole list in otherFlags, found by a linear scan on UID; other
// rows rebuild their list from the system-flag set.
flags::FlagList RowTable::Flags(const Row& r) const {
  if (r.others) {
    for (const auto& [uid, list] : otherFlags) {
      if (uid == r.UID) return list;
    }
  }
  return r.flags.List();
}

Result<RowTable> Repository::ReadRows(const conc::Scope& scope, std::string_view mailbox) {
  Lease lease(conn_.get(), &scope);
  Result<sqlite::Statement*> st = lease.Prepare(
      "SELECT uid, filename, flags FROM messages WHERE mailbox = ? ORDER BY filename", mailbox);
  if (!st) return Fail(Wrap(st.error(), "failed to query messages"));
  RowTable out;
  while (true) {
    Result<bool> row = lease.Next(*st);
    if (!row) return Fail(Wrap(row.error(), "error iterating rows"));
    if (!*row) return out;
    Result<UID> uid = ScanUint32(**st, 0);
    if (!uid) return Fail(Wrap(uid.error(), "failed to scan message"));
    // Read in place: no string per row.
    const std::string_view name = (*st)->ColumnView(1);
    // Row.size is 16 bits, so a longer name fails the read instead of being truncated.
    if (name.size() > UINT16_MAX) {
      return Fail(Wrap(Errorf("file name of UID {} is {} bytes long", *uid, name.size()),
                       "failed to scan message"));
    }
    RowTable::Row r;
    r.UID = *uid;
    // The offset is taken before the name is appended at the end of the loop, so it points at this
    // row's name.
    r.at = static_cast<std::uint32_t>(out.names.size());
    r.size = static_cast<std::uint16_t>(name.size());
    // find gives npos when there is no ":2,", and min clamps that to the full length:
    // "123.host:2,S" gives 8, "123.host" gives 8 too.
    r.prefix = static_cast<std::uint16_t>(std::min(name.find(":2,"), name.size()));
    const std::string_view text = (*st)->ColumnView(2);
    flags::FlagList list = splitFlags(text);
    // Of sets `others` only when the list holds flags beyond the system ones; only then is the
    // full list kept.
    r.flags = flags::SystemFlags::Of(list, &r.others);
    if (r.others) out.otherFlags.emplace_back(r.UID, std::move(list));
    out.names += name;
    out.rows.push_back(r);
  }
}

Result<std::optional<maildir::FolderPrint>> Repository::GetFolderPrint(std::string_view mailbox) {
  Lease lease(conn_.get(), nullptr);
  Result<sqlite::Statement*> st =
      lease.Row("SELECT value FROM metadata WHERE key = ?", FolderPrintKey(mailbox));
  // A missing row means no print is recorded, which is no failure.
  if (!st && Is(st.error(), sqlite::ErrNoRows)) return std::nullopt;
  if (!st) return Fail(Wrap(st.error(), "failed to query folder print"));
  const std::string value = (*st)->ColumnText(0);
  maildir::FolderPrint print;
  const char* end = value.data() + value.size();
  auto [mid, ec1] = std::from_chars(value.data(), end, print.count);
  // Only the exact text "<count> <sum>" counts; any other value reads as no print rather than a
  // failure.
  if (ec1 != std::errc() || mid == end || *mid != ' ') return std::nullopt;  // not ours: none
  auto [last, ec2] = std::from_chars(mid + 1, end, print.sum);
  if (ec2 != std::errc() || last != end) return std::nullopt;
  return print;
}

Error Repository::SetFolderPrint(std::string_view mailbox,
                                 std::optional<maildir::FolderPrint> print) {
  Lease lease(conn_.get(), nullptr);
  // nullopt deletes the entry instead of storing one.
  Error err = print ? lease.Exec("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                                 FolderPrintKey(mailbox),
                                 fmt::format("{} {}", print->count, print->sum))
                    : ForgetFolderPrint(lease, mailbox);
  return Wrap(err, "failed to store folder print");
}

// Uses the caller's Lease rather than taking its own; deleting a key that has no entry succeeds.
Error ForgetFolderPrint(Lease& lease, std::string_view mailbox) {
  return lease.Exec("DELETE FROM metadata WHERE key = ?", FolderPrintKey(mailbox));
}

}  // namespace vellmoor::status
