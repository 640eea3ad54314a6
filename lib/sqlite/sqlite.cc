#include "lib/sqlite/sqlite.h"

#include <utility>

namespace vellmoor::sqlite {
namespace {

// Prefers the connection's message. With no handle it falls back to the generic text for `rc`, and
// it does the same if that message is null.
Error EngineFailure(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return MakeError<EngineError>(rc, msg != nullptr ? msg : sqlite3_errstr(rc));
}

// Runs an integrity pragma; its rows are "ok" or one finding each.
Error RunCheck(Database& db, const std::string& pragma) {
  Result<Statement> st = db.Prepare(pragma);
  if (!st) return st.error();
  std::string findings;
  constexpr int kKeep = 5;  // enough to tell what is wrong
  // Only a first row of exactly "ok" counts as a clean result. With findings "a" to "g", only "a;
  // b; c; d; e" is kept.
  for (int n = 0;; ++n) {
    Result<bool> row = st->Step();
    if (!row) return row.error();
    if (!*row) break;
    std::string text = st->ColumnText(0);
    if (n == 0 && text == "ok") return Error();
    if (n < kKeep) findings += (n > 0 ? "; " : "") + text;
  }
  return MakeError<EngineError>(SQLITE_CORRUPT, "database disk image is malformed: " + findings);
}

}  // namespace

const Error ErrNoRows = Sentinel("no rows in result set");

// Matches the primary code, because code() masks with 0xff. So SQLITE_CONSTRAINT_PRIMARYKEY on a
// node matches SQLITE_CONSTRAINT. The wrapped causes are searched depth-first.
bool IsCode(const Error& err, int code) {
  const ErrorNode* node = err.node();
  if (node == nullptr) return false;
  if (auto* e = dynamic_cast<const EngineError*>(node); e != nullptr && e->code() == code) {
    return true;
  }
  for (const Error& cause : node->Causes()) {
    if (IsCode(cause, code)) return true;
  }
  return false;
}

// Statement

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Leaving the source null makes its destructor's sqlite3_finalize a no-op, so the statement is
// finalised only once.
Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Error Statement::Failure(int rc) const {
  // With sqlite3_prepare_v2 statements the step's own result code is the
  // specific one; the connection's message describes it.
  return EngineFailure(sqlite3_db_handle(stmt_), rc);
}

Error Statement::Bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  return rc == SQLITE_OK ? Error() : Failure(rc);
}

Error Statement::Bind(int index, std::string_view value) {
  // A null data pointer would bind NULL instead of the empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes the engine copy the bytes, so `value` need not outlive the call.
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? Error() : Failure(rc);
}

Error Statement::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  return rc == SQLITE_OK ? Error() : Failure(rc);
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(Failure(rc));
}

Error Statement::StepRow() {
  Result<bool> row = Step();
  if (!row) return row.error();
  return *row ? Error() : ErrNoRows;
}

// Steps through and drops any rows, so a statement that does return rows still runs to completion.
Error Statement::Run() {
  while (true) {
    Result<bool> row = Step();
    if (!row) return row.error();
    if (!*row) return Error();
  }
}

int Statement::ColumnType(int column) const { return sqlite3_column_type(stmt_, column); }

std::int64_t Statement::ColumnInt64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::ColumnText(int column) const { return std::string(ColumnView(column)); }

// The text is fetched before the byte count so that the size describes the converted text. A NULL
// column yields an empty view.
std::string_view Statement::ColumnView(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string_view Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

void Statement::Reset() {
  if (stmt_ == nullptr) return;
  // The result of reset repeats the last step's failure, already reported.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Database

Database::~Database() { Close().Ignore(); }

// The progress handler's std::function lives on the heap, so moving the unique_ptr keeps its
// address unchanged.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      progress_(std::move(other.progress_)),
      cache_(std::move(other.cache_)) {
  // The engine's progress callback holds the address of the handler, which
  // lives on the heap and so moves along unchanged.
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    Close().Ignore();
    db_ = std::exchange(other.db_, nullptr);
    progress_ = std::move(other.progress_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Result<Database> Database::Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // Clears NOMUTEX and sets FULLMUTEX, so callers cannot open the connection in multi-thread mode.
  flags = (flags & ~SQLITE_OPEN_NOMUTEX) | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The engine may hand back a handle even when opening fails. Its message is read first, and
    // the handle is then released.
    Error err = EngineFailure(db, rc);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  // Extended codes reach EngineError through the messages and codes built here.
  // EngineError::code() recovers the primary code from them.
  sqlite3_extended_result_codes(db, 1);
  Database out;
  out.db_ = db;
  return out;
}

Error Database::Close() {
  if (db_ == nullptr) return Error();
  cache_.clear();  // finalises the cached statements
  // db_ is cleared before closing, so the Database counts as closed even when sqlite3_close_v2
  // fails.
  sqlite3* db = std::exchange(db_, nullptr);
  // The _v2 form closes even while statements owned by callers are still
  // alive; the connection then goes when the last of them is finalised.
  int rc = sqlite3_close_v2(db);
  progress_.reset();
  return rc == SQLITE_OK ? Error() : MakeError<EngineError>(rc, sqlite3_errstr(rc));
}

void Database::SetBusyTimeout(int ms) {
  if (db_ != nullptr) sqlite3_busy_timeout(db_, ms);
}

int Database::ProgressThunk(void* self) {
  auto* handler = static_cast<std::function<bool()>*>(self);
  return (*handler)() ? 1 : 0;
}

void Database::SetProgressHandler(int ops, std::function<bool()> handler) {
  if (db_ == nullptr) return;
  if (!handler) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    progress_.reset();
    return;
  }
  // The new handler is registered with the engine before progress_ replaces the old one. The
  // engine therefore never holds a pointer to a destroyed function.
  auto next = std::make_unique<std::function<bool()>>(std::move(handler));
  sqlite3_progress_handler(db_, ops, &Database::ProgressThunk, next.get());
  progress_ = std::move(next);
}

void Database::Interrupt() {
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

Error Database::Exec(const std::string& sql) {
  if (db_ == nullptr) return MakeError<EngineError>(SQLITE_MISUSE, "database is closed");
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Error();
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  // Uses the connection's extended error code rather than `rc`, matching what EngineFailure
  // reports.
  return MakeError<EngineError>(sqlite3_extended_errcode(db_), std::move(text));
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail(MakeError<EngineError>(SQLITE_MISUSE, "database is closed"));
  sqlite3_stmt* stmt = nullptr;
  // The explicit length means `sql` need not be NUL-terminated.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(EngineFailure(db_, rc));
  if (stmt == nullptr) {
    // Only white space or comments.
    return Fail(MakeError<EngineError>(SQLITE_MISUSE, "no statement to prepare"));
  }
  return Statement(stmt);
}

Result<Statement*> Database::PrepareCached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    Result<Statement> stmt = Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    // std::less<> lets the lookup use the string_view without building a key. The key is copied
    // only on insertion. The unique_ptr keeps each Statement's address stable while the map
    // changes, so pointers already handed out remain usable.
    it = cache_.emplace(std::string(sql), std::make_unique<Statement>(std::move(*stmt))).first;
  }
  // Each hand-out resets the statement and clears bindings left by the previous borrower.
  it->second->Reset();
  return it->second.get();
}

Error Database::QuickCheck() { return RunCheck(*this, "PRAGMA quick_check"); }

Error Database::IntegrityCheck(std::string_view table) {
  // A pragma takes no bound parameter: the name goes in as a quoted identifier.
  std::string quoted = "\"";
  // Embedded quotes are doubled, so a table named a"b becomes "a""b".
  for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += '"';
  return RunCheck(*this, "PRAGMA integrity_check(" + quoted + ")");
}

std::int64_t Database::Changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

bool Database::autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

// Transaction

Transaction::~Transaction() { Rollback().Ignore(); }

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Result<Transaction> Transaction::Begin(Database& db) {
  // Error converts to true when it holds a failure.
  if (Error err = db.Exec("BEGIN")) return Fail(err);
  Transaction tx;
  tx.db_ = &db;
  return tx;
}

Error Transaction::Commit() {
  if (db_ == nullptr) return MakeError<EngineError>(SQLITE_MISUSE, "no transaction is open");
  if (Error err = db_->Exec("COMMIT")) return err;
  // db_ is cleared only after COMMIT succeeds. After a failed commit, Rollback and the destructor
  // still see the transaction.
  db_ = nullptr;
  return Error();
}

Error Transaction::Rollback() {
  Database* db = std::exchange(db_, nullptr);
  // Skips ROLLBACK when the connection is closed or in autocommit mode, where no transaction is
  // open and the statement would fail.
  if (db == nullptr || !db->is_open() || db->autocommit()) return Error();
  return db->Exec("ROLLBACK");
}

}  // namespace vellmoor::sqlite
