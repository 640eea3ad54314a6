/*
 * Compares one mailbox across the IMAP server, the local Maildir folder and the status repository,
 * collecting every mismatch instead of stopping at the first. It first loads the server's message
 * list, the repository's rows and UIDVALIDITY, and the folder's file list; a failure to load any
 * of these ends the check at once. Each row is then matched to a server message by UID and to
 * local files by unique prefix. Reverse passes follow for server UIDs and files that no row
 * records, and finally tmp is scanned.
 */
#include "tests/support/roundtrip.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/base/path.h"
#include "src/maildir/maildir.h"

namespace vellmoor::testing {
namespace {

// Flags are compared as sets, so their order and any duplicates do not matter.
std::set<std::string> AsSet(const flags::FlagList& f) { return {f.begin(), f.end()}; }

// Prints the flags sorted through the set, so that equal sets print alike: \Seen and \Flagged in
// either order show as "[\Flagged \Seen]".
std::string Show(const flags::FlagList& f) {
  std::string out = "[";
  for (const std::string& s : AsSet(f)) {
    // The size exceeds 1 once a flag follows the opening bracket, so spaces go only between flags.
    if (out.size() > 1) out += ' ';
    out += s;
  }
  return out + "]";
}

}  // namespace

::testing::AssertionResult CheckRoundTrip(imap::Client& checker, std::string_view root,
                                          std::string_view mailbox, status::Repository& repo) {
  const conc::Scope scope = conc::Scope::Background();
  std::vector<std::string> problems;
  // Each mismatch is appended and the checks go on, so one call reports every problem.
  auto fail = [&](std::string what) { problems.push_back(std::move(what)); };

  auto selected = checker.SelectMailbox(scope, mailbox, std::nullopt);
  if (!selected) {
    return ::testing::AssertionFailure()
           << "selecting " << mailbox << ": " << selected.error().Message();
  }
  auto server = selected->Handle->ListMessages(scope);
  if (!server) return ::testing::AssertionFailure() << server.error().Message();
  auto rows = repo.GetAllByMailbox(scope, mailbox);
  if (!rows) return ::testing::AssertionFailure() << rows.error().Message();
  auto validity = repo.GetUIDValidity(mailbox);
  if (!validity) return ::testing::AssertionFailure() << validity.error().Message();
  maildir::Maildir folder{std::string(root), std::string(mailbox), log::Logger()};
  auto files = folder.List();
  if (!files) return ::testing::AssertionFailure() << files.error().Message();

  // validity holds an optional: an empty one means nothing was recorded, which is reported apart
  // from a value that differs from the server's.
  if (!*validity) {
    fail("no UIDVALIDITY recorded");
  } else if (**validity != selected->Result.UIDValidity) {
    fail(fmt::format("recorded UIDVALIDITY {} but the server has {}", **validity,
                     selected->Result.UIDValidity));
  }

  // Local files by unique prefix.
  std::map<std::string, std::vector<const maildir::Message*>> local;
  for (const auto& [name, m] : *files) {
    // Names starting with '.' are skipped, so they are neither matched to rows nor reported as
    // unrecorded.
    if (name.starts_with('.')) continue;
    // Files are grouped by prefix, so two files for one message show up as a group of two instead
    // of one hiding the other.
    local[maildir::ExtractUniquePrefix(name)].push_back(&m);
  }

  std::set<std::string> row_prefixes;
  for (const auto& [uid, row] : rows->by_uid) {
    const std::string prefix = maildir::ExtractUniquePrefix(row->Filename);
    // A prefix seen a second time means two rows point at the same message file.
    if (!row_prefixes.insert(prefix).second) {
      fail(fmt::format("UID {}: another row has the unique prefix {}", uid, prefix));
    }
    auto remote = server->find(uid);
    if (remote == server->end()) {
      fail(fmt::format("UID {} ({}) is recorded but not on the server", uid, row->Filename));
      // Without a server message there are no server flags or body to compare, so the row's
      // remaining checks are skipped.
      continue;
    }
    if (AsSet(row->Flags) != AsSet(remote->second.Flags)) {
      fail(fmt::format("UID {}: recorded flags {} but the server has {}", uid, Show(row->Flags),
                       Show(remote->second.Flags)));
    }
    auto file = local.find(prefix);
    if (file == local.end()) {
      fail(fmt::format("UID {}: no local file with the unique prefix {}", uid, prefix));
      continue;
    }
    // With several files there is no single file to compare, so the flag and content checks are
    // skipped.
    if (file->second.size() != 1) {
      fail(fmt::format("UID {}: {} local files with the unique prefix {}", uid, file->second.size(),
                       prefix));
      continue;
    }
    const maildir::Message& m = *file->second.front();
    if (AsSet(m.Flags) != AsSet(row->Flags)) {
      fail(fmt::format("UID {}: file {} has flags {} but the row {}", uid, path::Base(m.Filename),
                       Show(m.Flags), Show(row->Flags)));
    }
    auto content = folder.ReadFile(m.Filename);
    auto body = selected->Handle->FetchMessage(scope, uid);
    // A failure to read the file is reported before a failure to fetch the body, and either one
    // stops the comparison for this UID.
    if (!content) {
      fail(fmt::format("UID {}: {}", uid, content.error().Message()));
    } else if (!body || !body->Body) {
      fail(fmt::format("UID {}: fetching the body: {}", uid,
                       body ? "no body" : body.error().Message()));
    } else if (imap::NormalizeCRLF(*content) != *body->Body) {
      fail(fmt::format("UID {}: file {} ({} bytes) differs from the server's message ({} bytes)",
                       uid, path::Base(m.Filename), content->size(), body->Body->size()));
    }
  }
  // Server messages that no row records.
  for (const auto& [uid, m] : *server) {
    if (!rows->by_uid.contains(uid)) fail(fmt::format("server UID {} is not recorded", uid));
  }
  // Every file under a prefix that no row claims is reported by its own name.
  for (const auto& [prefix, ms] : local) {
    if (!row_prefixes.contains(prefix)) {
      for (const maildir::Message* m : ms)
        fail(fmt::format("file {} is not recorded", m->Filename));
    }
  }
  std::error_code ec;
  // The error_code overload yields no entries instead of throwing when tmp is missing or
  // unreadable, so such a tmp counts as empty.
  for (const auto& e :
       std::filesystem::directory_iterator(path::Join({folder.getMaildirPath(), "tmp"}), ec)) {
    fail(fmt::format("left in tmp: {}", e.path().filename().string()));
  }

  if (problems.empty()) return ::testing::AssertionSuccess();
  auto result = ::testing::AssertionFailure() << mailbox << " does not round-trip:";
  for (const std::string& p : problems) result << "\n  " << p;
  return result;
}

}  // namespace vellmoor::testing
