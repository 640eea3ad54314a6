// Several message writes in one transaction.
#include <algorithm>

#include "src/status/conn.h"
#include "src/status/pending.h"
#include "src/status/status.h"

namespace vellmoor::status {
namespace {

// The failure of `w`, worded as Add, Remove or UpdateFlags word theirs.
Error Context(const Repository::MessageWrite& w, const Error& cause) {
  switch (w.kind) {
    case Repository::MessageWrite::Kind::kAdd:
    case Repository::MessageWrite::Kind::kAddNew:
      return Wrapf(cause, "failed to add message {}", w.uid);
    case Repository::MessageWrite::Kind::kRemove:
      return Wrapf(cause, "failed to remove message {}", w.uid);
    case Repository::MessageWrite::Kind::kUpdateFlags:
      return Wrapf(cause, "failed to update flags for message {}", w.uid);
    case Repository::MessageWrite::Kind::kPend:
      return Wrapf(cause, "failed to record pending operation {}", w.pending->id());
    case Repository::MessageWrite::Kind::kSettle:
      return Wrapf(cause, "failed to settle pending operation {}", w.pending->id());
  }
  return cause;
}

// The change that `w` makes: success, a failure of its own in its final form
// (no row to update, a UID already recorded; `own` is then set), or the
// engine's failure.
Error ApplyOne(Lease& lease, const Repository::MessageWrite& w, bool* own) {
  using Kind = Repository::MessageWrite::Kind;
  *own = false;
  Error err;
  switch (w.kind) {
    case Kind::kAdd:
      return lease.Exec(
          "INSERT OR REPLACE INTO messages (mailbox, uid, filename, flags) VALUES (?, ?, ?, ?)",
          w.mailbox, w.uid, w.filename, joinFlags(w.flags));
    case Kind::kAddNew:
      err = lease.Exec(
          "INSERT INTO messages (mailbox, uid, filename, flags) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (mailbox, uid) DO NOTHING",
          w.mailbox, w.uid, w.filename, joinFlags(w.flags));
      if (err || lease.db().Changes() > 0) return err;
      *own = true;
      return Context(w, ErrUIDRecorded);
    case Kind::kRemove:
      return lease.Exec("DELETE FROM messages WHERE mailbox = ? AND uid = ?", w.mailbox, w.uid);
    case Kind::kUpdateFlags:
      err = lease.Exec("UPDATE messages SET flags = ?, filename = ? WHERE mailbox = ? AND uid = ?",
                       joinFlags(w.flags), w.filename, w.mailbox, w.uid);
      if (err || lease.db().Changes() > 0) return err;
      *own = true;
      return Errorf("message {} not found in status repository", w.uid);
    case Kind::kPend:
      return lease.Exec("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                        PendingKey(w.mailbox, *w.pending), EncodePending(*w.pending));
    case Kind::kSettle:
      return Error();  // the entry's removal below is the whole write
  }
  return Error();
}

// While it lives (and `on`), commits on `db` are not flushed to disk; the
// write-ahead log keeps them for the next process all the same.
class FlushLess {
 public:
  FlushLess(sqlite::Database& db, bool on) : db_(on ? &db : nullptr) {
    if (db_ != nullptr && db_->Exec("PRAGMA synchronous=NORMAL")) db_ = nullptr;
  }
  ~FlushLess() {
    if (db_ != nullptr) db_->Exec("PRAGMA synchronous=FULL").Ignore();
  }
  FlushLess(const FlushLess&) = delete;
  FlushLess& operator=(const FlushLess&) = delete;

 private:
  sqlite::Database* db_;
};

}  // namespace

std::vector<Error> Repository::ApplyWrites(const std::vector<MessageWrite>& writes) {
  std::vector<Error> results(writes.size());
  if (writes.empty()) return results;
  auto fail_all = [&](const Error& cause) {
    for (std::size_t i = 0; i < writes.size(); ++i) results[i] = Context(writes[i], cause);
    return results;
  };
  Lease lease(conn_.get(), nullptr);
  if (Error err = lease.Ready()) return fail_all(err);
  // Notes of operations under way (and their removal) need to survive the
  // process, which the log has once written; they need no flush to disk of
  // their own. A note that a power cut loses is one whose operation the
  // flush of the next row would have made safe: nothing worse than before
  // operations were noted. Rows are flushed before the commit returns.
  const bool notesOnly = std::all_of(writes.begin(), writes.end(), [](const MessageWrite& w) {
    return w.kind == MessageWrite::Kind::kPend || w.kind == MessageWrite::Kind::kSettle;
  });
  const FlushLess relaxed(lease.db(), notesOnly);
  // Rolled back on every way out unless committed.
  Result<sqlite::Transaction> tx = sqlite::Transaction::Begin(lease.db());
  if (!tx) return fail_all(tx.error());
  // The print of a folder whose rows change goes with the change (see
  // GetFolderPrint); the phase that knows the folder again records it anew.
  std::vector<std::string_view> printed;
  for (const MessageWrite& w : writes) {
    const bool row = w.kind != MessageWrite::Kind::kPend && w.kind != MessageWrite::Kind::kSettle;
    if (!row || std::find(printed.begin(), printed.end(), w.mailbox) != printed.end()) continue;
    printed.push_back(w.mailbox);
    if (Error err = ForgetFolderPrint(lease, w.mailbox)) return fail_all(err);
  }

  for (std::size_t i = 0; i < writes.size(); ++i) {
    const MessageWrite& w = writes[i];
    // A write that also settles a pending operation makes two changes, kept
    // together by a savepoint: both, or neither.
    const bool settles = w.pending && w.kind != MessageWrite::Kind::kPend;
    const bool pair = settles && w.kind != MessageWrite::Kind::kSettle;
    Error err = pair ? lease.db().Exec("SAVEPOINT settle") : Error();
    bool own = false;
    if (!err) err = ApplyOne(lease, w, &own);
    if (!err && settles) {
      err = lease.Exec("DELETE FROM metadata WHERE key = ?", PendingKey(w.mailbox, *w.pending));
    }
    if (pair && !lease.db().autocommit()) {
      if (err) lease.db().Exec("ROLLBACK TO settle").Ignore();
      if (Error released = lease.db().Exec("RELEASE settle"); released && !err) err = released;
    }
    if (!err) continue;
    results[i] = own ? err : Context(w, err);
    // A failing statement undoes only itself, unless the engine ended the
    // whole transaction (a full disk, an I/O error): then nothing of this
    // group is committed.
    if (!own && lease.db().autocommit()) {
      for (std::size_t j = 0; j < writes.size(); ++j) {
        if (j != i) results[j] = Context(writes[j], err);
      }
      return results;
    }
  }
  if (Error err = tx->Commit()) {
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (!results[i]) results[i] = Context(writes[i], err);
    }
  }
  return results;
}

}  // namespace vellmoor::status
