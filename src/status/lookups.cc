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
  Result<sqlite::Statement*> st = lease.Row(
      "SELECT uid, filename, flags FROM messages WHERE mailbox = ? AND "
      "(filename = ? OR (filename >= ? AND filename < ?)) ORDER BY filename LIMIT 1",
      mailbox, exact, low, high);
  Result<MessageStatus> msg = st ? ScanMessage(**st) : Fail(st.error());
  if (!msg && Is(msg.error(), sqlite::ErrNoRows)) return std::nullopt;
  if (!msg) return Fail(Wrapf(msg.error(), "failed to query message by prefix {}", prefix));
  return std::move(*msg);
}

namespace {

// `uids` as a JSON array, so that any number of them is one statement
// parameter (read back with json_each).
std::string JsonList(const std::vector<UID>& uids) {
  std::string list = "[";
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (i > 0) list += ',';
    list += std::to_string(uids[i]);
  }
  list += ']';
  return list;
}

}  // namespace

Result<std::unordered_map<UID, MessageStatus>> Repository::GetByUIDs(const conc::Scope& scope,
                                                                     std::string_view mailbox,
                                                                     const std::vector<UID>& uids) {
  std::unordered_map<UID, MessageStatus> out;
  if (uids.empty()) return out;
  Lease lease(conn_.get(), &scope);
  Result<sqlite::Statement*> st = lease.Prepare(
      "SELECT uid, filename, flags FROM messages WHERE mailbox = ? AND uid IN "
      "(SELECT value FROM json_each(?))",
      mailbox, JsonList(uids));
  if (!st) return Fail(Wrap(st.error(), "failed to query messages"));
  while (true) {
    Result<bool> row = lease.Next(*st);
    if (!row) return Fail(Wrap(row.error(), "error iterating rows"));
    if (!*row) break;
    Result<MessageStatus> msg = ScanMessage(**st);
    if (!msg) return Fail(Wrap(msg.error(), "failed to scan message"));
    const UID uid = msg->UID;
    out.emplace(uid, std::move(*msg));
  }
  return out;
}

Result<std::vector<UID>> Repository::FilterRecordedUIDs(const conc::Scope& scope,
                                                        std::string_view mailbox,
                                                        const std::vector<UID>& uids) {
  std::vector<UID> out;
  if (uids.empty()) return out;
  Lease lease(conn_.get(), &scope);
  Result<std::unordered_set<UID>> recorded = lease.UIDs(
      "SELECT uid FROM messages WHERE mailbox = ? AND uid IN (SELECT value FROM json_each(?))",
      mailbox, JsonList(uids));
  if (!recorded) return Fail(recorded.error());
  for (UID uid : uids) {
    if (recorded->contains(uid)) out.push_back(uid);
  }
  return out;
}

}  // namespace vellmoor::status
