// A small RAII layer over the SQLite C API.
//
// Database owns one sqlite3 connection, Statement one prepared statement,
// Transaction one explicit transaction that is rolled back unless committed.
// Every failure is an Error whose text is the engine's own message ("database
// is locked", "UNIQUE constraint failed: t.k", "file is not a database"); its
// node is an EngineError that carries the engine's result code.
//
// Parameters are positional ("?"), numbered from 1 as in the C API; columns are
// numbered from 0.
//
// Thread-safety: none of these classes is synchronised by itself. The
// connection is opened in serialised mode, so the engine does not corrupt
// itself under concurrent calls, but statements, their bindings and the error
// message of the connection are shared state: callers that use one Database
// from several threads must let one thread at a time use it (and the
// statements prepared on it). Interrupt() is the exception: any thread may call
// it at any time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace vellmoor::sqlite {

// A failure reported by the engine.
class EngineError : public ErrorNode {
 public:
  EngineError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  // The extended result code (SQLITE_CONSTRAINT_PRIMARYKEY, SQLITE_BUSY ...).
  int extended_code() const { return code_; }
  // The primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY ...).
  int code() const { return code_ & 0xff; }

 private:
  int code_;
  std::string message_;
};

// Whether `err`, or a failure it wraps, is an engine failure with the primary
// result code `code` (SQLITE_BUSY, SQLITE_INTERRUPT, SQLITE_CONSTRAINT ...).
bool IsCode(const Error& err, int code);

// A single-row read found no row.
extern const Error ErrNoRows;  // "no rows in result set"

class Database;

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return stmt_ != nullptr; }

  // Binds parameter `index` (from 1). The text is copied.
  Error Bind(int index, std::int64_t value);
  Error Bind(int index, std::string_view value);
  Error BindNull(int index);

  // Binds the arguments to parameters 1, 2, ... in order. Integral arguments
  // bind as integers, everything convertible to std::string_view as text.
  template <typename... Args>
  Error BindAll(const Args&... args) {
    int index = 0;
    Error err;
    ((err = err ? err : BindOne(++index, args)), ...);
    return err;
  }

  // Runs the statement up to its next row: true when a row is ready to be
  // read, false when the statement has finished.
  Result<bool> Step();

  // Runs the statement up to its first row, for a query that reads one row:
  // success when a row is ready, ErrNoRows when there is none, otherwise the
  // engine's failure.
  Error StepRow();

  // Runs a statement that returns no rows to its end.
  Error Run();

  // The current row's columns (valid after a Step that gave a row).
  int ColumnType(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL ...
  std::int64_t ColumnInt64(int column) const;
  std::string ColumnText(int column) const;
  // The text without a copy: valid until the next Step, Reset or column read
  // of another type.
  std::string_view ColumnView(int column) const;
  std::string_view ColumnName(int column) const;

  // Makes the statement ready to run again and clears its bindings. This also
  // ends the read that an unfinished query holds on the database.
  void Reset();

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Error Failure(int rc) const;

  template <typename T>
  Error BindOne(int index, const T& value) {
    if constexpr (std::is_integral_v<T>) {
      return Bind(index, static_cast<std::int64_t>(value));
    } else {
      return Bind(index, std::string_view(value));
    }
  }

  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  Database() = default;
  // Closes the connection (the result is dropped).
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens the database at `path` with the sqlite3_open_v2 `flags`
  // (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, say; the connection is always
  // opened in serialised mode). The engine opens the file lazily in some
  // cases: a file that is not a database is only reported by the first
  // statement that reads it.
  static Result<Database> Open(const std::string& path, int flags);

  bool is_open() const { return db_ != nullptr; }

  // Finalises the cached statements and closes the connection. Closing a
  // closed Database is success. The Database is closed afterwards even when
  // the engine reports a failure.
  Error Close();

  // Waits up to `ms` milliseconds for locks held by other connections before a
  // statement fails with SQLITE_BUSY.
  void SetBusyTimeout(int ms);

  // Calls `handler` every `ops` virtual-machine instructions of a running
  // statement; when it returns true the statement stops with SQLITE_INTERRUPT.
  // An empty handler removes it. The handler runs on the thread that runs the
  // statement.
  void SetProgressHandler(int ops, std::function<bool()> handler);

  // Makes the statements running on the connection stop with SQLITE_INTERRUPT
  // as soon as possible. Safe from any thread while the Database is open.
  void Interrupt();

  // Runs every statement of `sql` (no parameters, rows are dropped).
  Error Exec(const std::string& sql);

  // Prepares the first statement of `sql`.
  Result<Statement> Prepare(std::string_view sql);

  // A statement of `sql` prepared once and kept by the Database until Close,
  // handed out reset and without bindings. The caller borrows it and should
  // Reset() it when done so that an unfinished query ends its read.
  Result<Statement*> PrepareCached(std::string_view sql);

  // Checks the structure of every page of the database ("PRAGMA quick_check":
  // linear in the size of the file, no comparison of indexes with their
  // tables). Success when the engine finds nothing wrong; otherwise an
  // EngineError with SQLITE_CORRUPT, "database disk image is malformed: " and
  // the engine's first findings, or the failure of the check itself. Reads
  // only.
  Error QuickCheck();

  // Like QuickCheck for the one table `table` and its indexes, and also
  // whether every index holds exactly the table's rows ("PRAGMA
  // integrity_check(table)"). Fails when there is no such table.
  Error IntegrityCheck(std::string_view table);

  // The number of rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t Changes() const;

  // Whether no explicit transaction is open.
  bool autocommit() const;

  sqlite3* raw() const { return db_; }

 private:
  static int ProgressThunk(void* self);

  sqlite3* db_ = nullptr;
  std::unique_ptr<std::function<bool()>> progress_;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
};

// An explicit transaction. Destroying it before Commit rolls it back.
class Transaction {
 public:
  Transaction() = default;
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Runs "BEGIN" (a deferred transaction) on `db`, which must outlive the
  // transaction.
  static Result<Transaction> Begin(Database& db);

  // Runs "COMMIT". When it fails the transaction stays open and is rolled back
  // by Rollback or the destructor.
  Error Commit();

  // Rolls back an open transaction; success when none is open.
  Error Rollback();

 private:
  Database* db_ = nullptr;
};

}  // namespace vellmoor::sqlite
