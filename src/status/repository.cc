// Opening, closing and naming the status database; the connection guard.
#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>

#include "lib/base/fs.h"
#include "lib/base/path.h"
#include "lib/base/sha256.h"
#include "lib/base/text.h"
#include "src/status/conn.h"
#include "src/status/schema.h"
#include "src/status/status.h"

namespace vellmoor::status {
namespace {

const Error kNotOpen = vellmoor::NewError("status repository is not open");

// The engine checks the progress handler this often (virtual-machine
// instructions) while a look-up runs, so that a look-up whose scope ends stops
// soon without the check costing much.
constexpr int kProgressOps = 1000;
constexpr int kBusyTimeoutMs = 5000;

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

// ---- Lease ----

Lease::Lease(Repository::Conn* conn, const conc::Scope* scope) : conn_(conn), scope_(scope) {
  if (conn_ == nullptr) {
    err_ = kNotOpen;
    return;
  }
  err_ = conn_->guard.Acquire(scope_ != nullptr ? *scope_ : conc::Scope::Background());
  if (err_) return;
  held_ = true;
  conn_->scope = scope_;
}

Error Lease::Ready() const {
  if (err_) return err_;
  if (!conn_->db.is_open()) return kNotOpen;
  return Live();
}

Lease::~Lease() {
  if (!held_) return;
  for (sqlite::Statement* st : used_) st->Reset();
  conn_->scope = nullptr;
  conn_->guard.Release();
}

Error Lease::Live() const {
  if (scope_ == nullptr) return Error();
  return scope_->Err();
}

Error Lease::Translate(Error err) const {
  if (err && sqlite::IsCode(err, SQLITE_INTERRUPT)) {
    if (Error why = Live()) return why;
  }
  return err;
}

Result<bool> Lease::Next(sqlite::Statement* st) {
  if (Error err = Live()) return Fail(err);
  Result<bool> row = st->Step();
  if (!row) return Fail(Translate(row.error()));
  return row;
}

void Lease::CloseDatabase() {
  for (sqlite::Statement* st : used_) st->Reset();
  used_.clear();
  conn_->db.Close().Ignore();
}

// ---- Repository ----

std::string UIDValidityMismatchError::Message() const {
  return fmt::format("UIDValidity mismatch for mailbox {}: server has {} but database has {}",
                     Mailbox, Server, Stored);
}

Repository::Repository(std::string account_name, std::string state_dir)
    : account_name_(std::move(account_name)),
      state_dir_(std::move(state_dir)),
      conn_(std::make_unique<Conn>()) {}

Repository::~Repository() {
  if (conn_ != nullptr) Close().Ignore();
}

Repository::Repository(Repository&&) noexcept = default;
Repository& Repository::operator=(Repository&&) noexcept = default;

Repository New(std::string account_name, std::string state_dir) {
  if (state_dir.empty()) state_dir = EnvOrEmpty("XDG_STATE_HOME");
  if (state_dir.empty()) state_dir = path::Join({EnvOrEmpty("HOME"), ".local", "state"});
  return Repository(std::move(account_name), std::move(state_dir));
}

std::string Repository::sanitizeFilename(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    text::Rune r = text::DecodeRune(name);
    name.remove_prefix(r.size);
    char32_t c = r.value;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.';
    out += keep ? static_cast<char>(c) : '_';
  }
  std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "account";
  std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string Repository::getDatabaseFilename() const {
  std::string hash = Sha256Hex(account_name_).substr(0, 16);
  std::string name = sanitizeFilename(account_name_);
  if (name.size() > 32) name.resize(32);
  return fmt::format("{}-{}.db", name, hash);
}

std::string Repository::databasePath() const {
  return path::Join({state_dir_, "vellmoor", getDatabaseFilename()});
}

Error Repository::Init() {
  if (conn_ == nullptr) return kNotOpen;
  std::string dir = path::Join({state_dir_, "vellmoor"});
  if (Error err = fs::MkdirAll(dir, 0700)) return Wrap(err, "failed to create status directory");

  Lease lease(conn_.get(), nullptr);
  std::string file = path::Join({dir, getDatabaseFilename()});
  Result<sqlite::Database> opened =
      sqlite::Database::Open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) {
    // The engine touches the file while opening it, so apart from running out
    // of memory every failure here is the file's.
    const Error& err = opened.error();
    if (sqlite::IsCode(err, SQLITE_NOMEM)) return Wrap(err, "failed to open database");
    return Wrap(err, "failed to initialise schema");
  }
  sqlite::Database& db = conn_->db;
  db = std::move(*opened);
  db.SetBusyTimeout(kBusyTimeoutMs);
  Conn* conn = conn_.get();
  db.SetProgressHandler(kProgressOps,
                        [conn] { return conn->scope != nullptr && conn->scope->Ended(); });

  auto fail = [&](const Error& err, std::string_view context) {
    lease.CloseDatabase();
    return Wrap(err, context);
  };
  // A damaged database is refused before anything is written to it: the
  // engine reads damaged pages as whatever they now hold (a lost
  // schema_version row would read as version 1 and then be recorded so).
  // Every page's structure is checked, and the metadata table, which decides
  // the version, also against its index; the statements below write nothing
  // to a database that already has its tables.
  if (Error err = db.QuickCheck()) return fail(err, "failed to initialise schema");
  if (Error err = db.Exec(kSettings)) return fail(err, "failed to initialise schema");
  if (Error err = db.Exec(kSchema)) return fail(err, "failed to initialise schema");
  if (Error err = db.IntegrityCheck("metadata")) return fail(err, "failed to initialise schema");
  if (Error err =
          lease.Exec("INSERT OR REPLACE INTO metadata (key, value) VALUES ('account_name', ?)",
                     account_name_)) {
    return fail(err, "failed to store account metadata");
  }
  Result<sqlite::Statement*> st = lease.Row("SELECT COUNT(*) FROM messages");
  if (!st) return fail(st.error(), "failed to check messages table");
  const std::int64_t count = (*st)->ColumnInt64(0);
  (*st)->Reset();
  const char* version_sql =
      count == 0 ? "INSERT OR IGNORE INTO metadata (key, value) VALUES ('schema_version', '3')"
                 : "INSERT OR IGNORE INTO metadata (key, value) VALUES ('schema_version', '1')";
  if (Error err = lease.Exec(version_sql)) return fail(err, "failed to initialize schema version");
  return Error();
}

Error Repository::Close() {
  if (conn_ == nullptr) return Error();
  // Waits for a statement still running.
  Lease lease(conn_.get(), nullptr);
  return conn_->db.Close();
}

Error Repository::ExecSQL(const std::string& sql) {
  Lease lease(conn_.get(), nullptr);
  if (Error err = lease.Ready()) return Wrap(err, "failed to execute SQL");
  return Wrap(lease.db().Exec(sql), "failed to execute SQL");
}

}  // namespace vellmoor::status
