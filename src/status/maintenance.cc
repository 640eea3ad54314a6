// What the maintenance modes need beyond the daemon's operations: rows
// recorded in batches, a column test, and a statement that commits together
// with the new schema version.
#include "src/status/conn.h"
#include "src/status/status.h"

namespace vellmoor::status {

// Records every row in one transaction, so a failure part-way leaves none of them and keeps the
// folder print. A row that meets an existing one on a unique key replaces it.
Error Repository::AddAll(std::string_view mailbox, const std::vector<MessageStatus>& records) {
  Lease lease(conn_.get(), nullptr);
  // Ready reports a failed acquire or a closed database before the transaction starts. With no
  // scope, a lease is never cut short by a scope ending.
  if (Error err = lease.Ready()) return Wrap(err, "failed to begin transaction");
  Result<sqlite::Transaction> tx = sqlite::Transaction::Begin(lease.db());
  if (!tx) return Wrap(tx.error(), "failed to begin transaction");
  // The print is forgotten inside the transaction, so it is dropped only if the rows are also
  // committed.
  if (Error err = ForgetFolderPrint(lease, mailbox)) return Wrap(err, "failed to begin transaction");
  for (const MessageStatus& msg : records) {
    if (Error err = lease.Exec(
            "INSERT OR REPLACE INTO messages (mailbox, uid, filename, flags) VALUES (?, ?, ?, ?)",
            mailbox, msg.UID, msg.Filename, joinFlags(msg.Flags))) {
      return Wrapf(err, "failed to add message {}", msg.UID);
    }
  }
  return Wrap(tx->Commit(), "failed to commit transaction");
}

Result<bool> Repository::HasColumn(std::string_view table, std::string_view column) {
  Lease lease(conn_.get(), nullptr);
  Result<sqlite::Statement*> st =
      lease.Row("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column);
  if (!st) return Fail(Wrapf(st.error(), "failed to read columns of {}", table));
  return (*st)->ColumnInt64(0) > 0;
}

// The free SQL and the new schema version commit together or not at all, so a failed migration
// never records its version.
Error Repository::ExecSQLAndSetSchemaVersion(const std::string& sql, int version) {
  Lease lease(conn_.get(), nullptr);
  if (Error err = lease.Ready()) return Wrap(err, "failed to begin transaction");
  // Rolled back on every way out unless committed.
  Result<sqlite::Transaction> tx = sqlite::Transaction::Begin(lease.db());
  if (!tx) return Wrap(tx.error(), "failed to begin transaction");
  if (Error err = lease.db().Exec(sql)) return Wrap(err, "failed to execute SQL");
  if (Error err =
          lease.Exec("INSERT OR REPLACE INTO metadata (key, value) VALUES ('schema_version', ?)",
                     fmt::format("{}", version))) {
    return Wrap(err, "failed to set schema version");
  }
  return Wrap(tx->Commit(), "failed to commit transaction");
}

}  // namespace vellmoor::status
