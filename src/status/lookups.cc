// Look-ups for the synchroniser beyond the basic message records: a row by
// its exact unique prefix, and the recorded subset of a list of UIDs.
#include <string>

#include "src/status/conn.h"
#include "src/status/status.h"

namespace vellmoor::status {

Result<std::optional<MessageStatus>> Repository::GetByUniquePrefix(const conc::Scope& scope,
                                                                   std::string_view mailbox,
                                                                   std::string_view prefix) {
  // The names that begin with prefix + ":2," are exactly those from
  // prefix + ":2," up to, not including, prefix + ":2-" ("-" follows ","),
  // compared as bytes; unlike LIKE this uses the (mailbox, filename) index and
  // never matches another case or a longer prefix.
  const std::string exact(prefix);
  const std::string low = exact + ":2,";
  const std::string high = exact + ":2-";
  Lease lease(conn_.get(), &scope);
  sqlite::Statement* st = nullptr;
  Error err = lease.Row(
      "SELECT uid, filename, flags FROM messages WHERE mailbox = ? AND "
      "(filename = ? OR (filename >= ? AND filename < ?)) ORDER BY filename LIMIT 1",
      &st, mailbox, exact, low, high);
  MessageStatus msg;
  if (!err) err = ScanUint32(*st, 0, &msg.UID);
  if (Is(err, sqlite::ErrNoRows)) return std::nullopt;
  if (err) return Fail(Wrapf(err, "failed to query message by prefix {}", prefix));
  msg.Filename = st->ColumnText(1);
  msg.Flags = splitFlags(st->ColumnText(2));
  return msg;
}

Result<std::vector<UID>> Repository::FilterRecordedUIDs(const conc::Scope& scope,
                                                        std::string_view mailbox,
                                                        const std::vector<UID>& uids) {
  std::vector<UID> out;
  if (uids.empty()) return out;
  // The list travels as one JSON array, so that any number of UIDs is one
  // statement with two parameters.
  std::string list = "[";
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (i > 0) list += ',';
    list += std::to_string(uids[i]);
  }
  list += ']';
  Lease lease(conn_.get(), &scope);
  sqlite::Statement* st = nullptr;
  if (Error err = lease.Prepare(
          "SELECT uid FROM messages WHERE mailbox = ? AND uid IN (SELECT value FROM json_each(?))",
          &st, mailbox, list)) {
    return Fail(Wrap(err, "failed to query UIDs"));
  }
  std::unordered_set<UID> recorded;
  bool row = false;
  while (true) {
    if (Error err = lease.Next(st, &row)) return Fail(Wrap(err, "error iterating rows"));
    if (!row) break;
    UID uid = 0;
    if (Error err = ScanUint32(*st, 0, &uid)) return Fail(Wrap(err, "failed to scan UID"));
    recorded.insert(uid);
  }
  for (UID uid : uids) {
    if (recorded.contains(uid)) out.push_back(uid);
  }
  return out;
}

}  // namespace vellmoor::status
