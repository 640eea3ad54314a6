// Rebuilding a mailbox's status rows after a change of UIDVALIDITY, by
// matching local files to server messages by the hash of their content.
#include <algorithm>
#include <unordered_set>

#include "lib/base/mutex.h"
#include "lib/conc/group.h"
#include "src/index/internal.h"

namespace vellmoor::index {

remoteCandidate pickCandidate(std::vector<remoteCandidate>& group,
                              std::span<const flags::FlagList* const> preferred) {
  auto chosen = group.begin();
  for (const flags::FlagList* want : preferred) {
    auto it = std::find_if(group.begin(), group.end(),
                           [&](const remoteCandidate& c) { return flags::SameSet(*want, c.flags); });
    if (it != group.end()) {
      chosen = it;
      break;
    }
  }
  remoteCandidate out = std::move(*chosen);
  group.erase(chosen);
  return out;
}

Result<Hash> hashLocalMessage(const maildir::Maildir& md, const std::string& abs_path) {
  Result<std::string> data = md.ReadFile(abs_path);
  if (!data) return Fail(data.error());
  return Sha256(imap::NormalizeCRLF(std::move(*data)));
}

Result<RemoteTable> accountIndexer::hashRemoteMessages(
    const conc::Scope& scope, const std::shared_ptr<imap::SelectedClient>& sc) {
  Result<std::map<UID, imap::Message>> listed = sc->ListMessages(scope);
  if (!listed) return Fail(Wrap(listed.error(), "failed to list remote messages"));

  struct Shared {
    Mutex mu;
    RemoteTable table GUARDED_BY(mu);
  } shared;
  conc::TaskGroup fetches(scope, kParallelFetches);
  for (const auto& [uid, unused] : *listed) {
    fetches.Go([&, uid = uid]() -> Error {
      Result<imap::MessageWithBody> msg = sc->FetchMessage(scope, uid);
      // Gone since the listing: not a server message any more.
      if (!msg && Is(msg.error(), imap::ErrMessageNotFound)) return Error();
      if (!msg) return msg.error();
      if (!msg->Body) return Errorf("the reply for UID {} carried no message", uid);
      const Hash hash = Sha256(*msg->Body);
      msg->Body.reset();  // only the hash is kept
      MutexLock lock(shared.mu);
      shared.table.groups[hash].push_back(remoteCandidate{uid, std::move(msg->Flags)});
      ++shared.table.total;
      return Error();
    });
  }
  // Fetches do not watch the group's scope, so every one has ended here.
  if (Error err = fetches.Wait()) return Fail(err);
  MutexLock lock(shared.mu);
  return std::move(shared.table);
}

Result<Counts> accountIndexer::remapUIDs(const conc::Scope& scope,
                                         const std::shared_ptr<imap::SelectedClient>& sc,
                                         const maildir::Maildir& md, const std::string& mailbox,
                                         std::uint32_t uidvalidity) {
  Result<RemoteTable> remote = hashRemoteMessages(scope, sc);
  if (!remote) return Fail(Wrap(remote.error(), "failed to hash remote messages"));
  Result<maildir::Listing> local = md.List();
  if (!local) return Fail(Wrap(local.error(), "failed to list local messages"));
  std::unordered_map<std::string, std::string> by_prefix;
  for (const auto& [name, unused] : *local) by_prefix[maildir::ExtractUniquePrefix(name)] = name;
  Result<status::MailboxMessages> recorded = repo_.GetAllByMailbox(scope, mailbox);
  if (!recorded) return Fail(Wrap(recorded.error(), "failed to load status"));

  auto& groups = remote->groups;
  // The candidate left for `hash`, chosen by the preferred flag lists; none
  // when every server message of that content is taken.
  auto take = [&](const Hash& hash, std::initializer_list<const flags::FlagList*> preferred)
      -> std::optional<remoteCandidate> {
    auto it = groups.find(hash);
    if (it == groups.end() || it->second.empty()) return std::nullopt;
    return pickCandidate(it->second, std::span(preferred.begin(), preferred.size()));
  };

  std::int64_t remapped = 0, rows_dropped = 0, indexed = 0, unmatched_local = 0;
  // The rebuild deletes no local file (see pass 1); the count stays in the
  // summary line for its readers.
  constexpr std::int64_t local_deleted = 0;
  std::vector<status::MessageStatus> rows;
  std::unordered_set<std::string> used;

  // Pass 1: the recorded messages, in UID order so that a run is repeatable.
  std::vector<std::shared_ptr<status::MessageStatus>> old_rows;
  for (const auto& [uid, row] : recorded->by_uid) old_rows.push_back(row);
  std::sort(old_rows.begin(), old_rows.end(),
            [](const auto& a, const auto& b) { return a->UID < b->UID; });
  for (const auto& row : old_rows) {
    auto found = by_prefix.find(maildir::ExtractUniquePrefix(row->Filename));
    if (found == by_prefix.end()) {
      logger_.Warn(
          "Message in status has no local file. If it had been deleted locally, it will be "
          "un-deleted.",
          {{"mailbox", mailbox}, {"filename", row->Filename}});
      ++rows_dropped;
      continue;
    }
    const std::string& name = found->second;
    if (!used.insert(name).second) {
      // Two rows whose names share a unique prefix: the file is the first
      // row's, and one file never gets two rows.
      logger_.Warn("Message in status shares its local file with another row; dropping the row.",
                   {{"mailbox", mailbox}, {"filename", row->Filename}, {"uid", row->UID}});
      ++rows_dropped;
      continue;
    }
    const maildir::Message& file = local->at(name);
    Result<Hash> hash = hashLocalMessage(md, file.Filename);
    if (!hash) return Fail(Wrapf(hash.error(), "failed to hash local message {}", name));
    std::optional<remoteCandidate> match = take(*hash, {&file.Flags, &row->Flags});
    if (!match) {
      // The server may have lost the message for reasons that say nothing
      // about the user's wishes (a restore from backup, a migration still
      // copying, a header rewritten by a new server): the file may be the last
      // copy. It stays, without a row, so it is uploaded again.
      logger_.Warn(
          "Previously synchronised message not found on server: keeping local file without a "
          "status row.",
          {{"mailbox", mailbox}, {"filename", name}});
      ++unmatched_local;
      continue;
    }
    rows.push_back(status::MessageStatus{match->uid, name, row->Flags});
    ++remapped;
  }

  // Pass 2: local files that no recorded row claimed.
  for (const auto& [name, file] : *local) {
    if (used.contains(name)) continue;
    Result<Hash> hash = hashLocalMessage(md, file.Filename);
    if (!hash) return Fail(Wrapf(hash.error(), "failed to hash local message {}", name));
    std::optional<remoteCandidate> match = take(*hash, {&file.Flags});
    if (!match) {
      ++unmatched_local;
      continue;
    }
    rows.push_back(status::MessageStatus{match->uid, name, std::move(match->flags)});
    ++indexed;
  }

  if (Error err = repo_.ResetMailbox(mailbox, uidvalidity, rows)) {
    return Fail(Wrap(err, "failed to reset status"));
  }
  const std::int64_t unmatched_remote = remote->total - remapped - indexed;
  logger_.Info("UIDs remapped", {{"mailbox", mailbox},
                                 {"remapped", remapped},
                                 {"indexed", indexed},
                                 {"local_deleted", local_deleted},
                                 {"rows_dropped", rows_dropped},
                                 {"unmatched_local", unmatched_local},
                                 {"unmatched_remote", unmatched_remote}});
  return Counts{remapped + indexed, unmatched_local, local_deleted + rows_dropped};
}

}  // namespace vellmoor::index
