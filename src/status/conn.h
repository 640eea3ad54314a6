// The repository's one database connection and the guard that gives it to one
// statement (or transaction, or row iteration) at a time. Internal to status.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/conc/group.h"
#include "lib/conc/scope.h"
#include "lib/sqlite/sqlite.h"
#include "src/status/status.h"

namespace vellmoor::status {

struct Repository::Conn {
  sqlite::Database db;
  // One unit: whoever holds it may use `db` and its statements.
  conc::Semaphore guard{1};
  // The scope of the look-up holding the connection, if any; read by the
  // engine's progress handler, which runs on the holder's thread.
  const conc::Scope* scope = nullptr;
};

// Reads column `column` of the current row as an unsigned 32-bit number (a UID
// or a UIDVALIDITY); fails on a value that is not an integer in that range.
Result<std::uint32_t> ScanUint32(const sqlite::Statement& st, int column);

// Reads a row of "SELECT uid, filename, flags FROM messages ...".
Result<MessageStatus> ScanMessage(const sqlite::Statement& st);

// Exclusive use of the connection for as long as it lives. Every statement it
// hands out is reset when it ends, so that no read stays open.
class Lease {
 public:
  // Waits for the connection. With a scope, a look-up gives up when the scope
  // ends, before or while it waits; Ready() then gives the scope's failure.
  Lease(Repository::Conn* conn, const conc::Scope* scope);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Success when the connection may be used; otherwise why not: the scope
  // has ended (before or while waiting), or the database is not open.
  Error Ready() const;

  sqlite::Database& db() { return conn_->db; }

  // A cached statement of `sql` with `args` bound, not yet run. The lease
  // resets it when it ends.
  template <typename... Args>
  Result<sqlite::Statement*> Prepare(std::string_view sql, const Args&... args) {
    if (Error err = Ready()) return Fail(err);
    Result<sqlite::Statement*> st = conn_->db.PrepareCached(sql);
    if (!st) return st;
    used_.push_back(*st);
    if (Error err = (*st)->BindAll(args...)) return Fail(err);
    return st;
  }

  // Runs a statement that returns no rows.
  template <typename... Args>
  Error Exec(std::string_view sql, const Args&... args) {
    Result<sqlite::Statement*> st = Prepare(sql, args...);
    if (!st) return st.error();
    return Translate((*st)->Run());
  }

  // Runs a query up to its first row: the statement with a row ready to read,
  // sqlite::ErrNoRows, or the failure.
  template <typename... Args>
  Result<sqlite::Statement*> Row(std::string_view sql, const Args&... args) {
    Result<sqlite::Statement*> st = Prepare(sql, args...);
    if (!st) return st;
    if (Error err = Translate((*st)->StepRow())) return Fail(err);
    return st;
  }

  // Steps a multi-row query (the first call runs it): true when a row is
  // ready. Between rows it checks the scope, so a read that outlives its scope
  // ends with the scope's failure.
  Result<bool> Next(sqlite::Statement* st);

  // Runs a query whose rows hold a UID in their first column: the set of them.
  // Failures: "failed to query UIDs: %w", "error iterating rows: %w", "failed
  // to scan UID: %w".
  template <typename... Args>
  Result<std::unordered_set<UID>> UIDs(std::string_view sql, const Args&... args) {
    Result<sqlite::Statement*> st = Prepare(sql, args...);
    if (!st) return Fail(Wrap(st.error(), "failed to query UIDs"));
    std::unordered_set<UID> uids;
    while (true) {
      Result<bool> row = Next(*st);
      if (!row) return Fail(Wrap(row.error(), "error iterating rows"));
      if (!*row) return uids;
      Result<UID> uid = ScanUint32(**st, 0);
      if (!uid) return Fail(Wrap(uid.error(), "failed to scan UID"));
      uids.insert(*uid);
    }
  }

  // Closes the database while holding it. The statements handed out so far
  // are ended first: closing destroys them, so the lease must not touch them
  // afterwards.
  void CloseDatabase();

 private:
  // The scope's failure once it has ended.
  Error Live() const;
  // An interruption caused by the end of the scope becomes the scope's failure.
  Error Translate(Error err) const;

  Repository::Conn* conn_;
  const conc::Scope* scope_;
  bool held_ = false;
  Error err_;
  std::vector<sqlite::Statement*> used_;
};

// Forgets the folder print of `mailbox` (Repository::GetFolderPrint): its rows
// are about to change behind the synchroniser's back.
Error ForgetFolderPrint(Lease& lease, std::string_view mailbox);

}  // namespace vellmoor::status
