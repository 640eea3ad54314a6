// Several message writes in one transaction.
#include "src/status/conn.h"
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
  }
  return cause;
}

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
  // Rolled back on every way out unless committed.
  Result<sqlite::Transaction> tx = sqlite::Transaction::Begin(lease.db());
  if (!tx) return fail_all(tx.error());

  for (std::size_t i = 0; i < writes.size(); ++i) {
    const MessageWrite& w = writes[i];
    Error err;
    switch (w.kind) {
      case MessageWrite::Kind::kAdd:
        err = lease.Exec(
            "INSERT OR REPLACE INTO messages (mailbox, uid, filename, flags) VALUES (?, ?, ?, ?)",
            w.mailbox, w.uid, w.filename, joinFlags(w.flags));
        break;
      case MessageWrite::Kind::kAddNew:
        err = lease.Exec(
            "INSERT INTO messages (mailbox, uid, filename, flags) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (mailbox, uid) DO NOTHING",
            w.mailbox, w.uid, w.filename, joinFlags(w.flags));
        if (!err && lease.db().Changes() == 0) {
          results[i] = Context(w, ErrUIDRecorded);
          continue;
        }
        break;
      case MessageWrite::Kind::kRemove:
        err = lease.Exec("DELETE FROM messages WHERE mailbox = ? AND uid = ?", w.mailbox, w.uid);
        break;
      case MessageWrite::Kind::kUpdateFlags:
        err =
            lease.Exec("UPDATE messages SET flags = ?, filename = ? WHERE mailbox = ? AND uid = ?",
                       joinFlags(w.flags), w.filename, w.mailbox, w.uid);
        if (!err && lease.db().Changes() == 0) {
          results[i] = Errorf("message {} not found in status repository", w.uid);
          continue;
        }
        break;
    }
    if (!err) continue;
    results[i] = Context(w, err);
    // A failing statement undoes only itself, unless the engine ended the
    // whole transaction (a full disk, an I/O error): then nothing of this
    // group is committed.
    if (lease.db().autocommit()) {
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
