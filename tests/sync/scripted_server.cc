/*
 * A fake IMAP server for the synchroniser's tests. Start runs Serve on a thread of its own, which
 * accepts one connection at a time and reads tagged commands. Each command is recorded, offered to
 * the test's hook, and otherwise answered by Answer from the FakeStore under mu_. When no command
 * arrives in time, the idle callback may send replies a hook held back. Every add, flag change and
 * expunge raises the one modseq the store shares across its mailboxes.
 */
#include "tests/sync/scripted_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace vellmoor::sync::testing {
namespace {

using namespace std::chrono_literals;

// Strips the quotes only when both ends have one: "\"Drafts\"" gives Drafts, and a lone quote
// character is returned as it is.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Joins with single spaces; an empty list gives an empty string, so replies read "FLAGS ()".
std::string FlagText(const flags::FlagList& f) {
  std::string out;
  for (const std::string& x : f) {
    if (!out.empty()) out += ' ';
    out += x;
  }
  return out;
}

// The flags of "(\Seen \Flagged)".
flags::FlagList ParseFlagList(std::string_view s) {
  flags::FlagList out;
  // Uses the first '(' and the first ')' only; when either is missing the list is empty.
  const std::size_t open = s.find('('), close = s.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos) return out;
  std::istringstream in(std::string(s.substr(open + 1, close - open - 1)));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// Whether `uid` is in the UID set `set` ("1:*", "4", "2,5:7").
bool InSet(std::string_view set, UID uid) {
  std::istringstream in{std::string(set)};
  for (std::string part; std::getline(in, part, ',');) {
    const std::size_t colon = part.find(':');
    const std::string lo = part.substr(0, colon);
    const std::string hi = colon == std::string::npos ? lo : part.substr(colon + 1);
    const UID a = lo == "*" ? UINT32_MAX : static_cast<UID>(std::stoul(lo));
    const UID b = hi == "*" ? UINT32_MAX : static_cast<UID>(std::stoul(hi));
    if (std::min(a, b) <= uid && uid <= std::max(a, b)) return true;
  }
  return false;
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

}  // namespace

// Creates the mailbox when absent. The UID comes from uidnext and modseq is raised first, so in a
// fresh store two adds give UIDs 1 and 2 and leave modseq at 12. Appending keeps messages in
// ascending UID order.
UID FakeStore::Add(const std::string& mailbox, std::string body, flags::FlagList f) {
  FakeMailbox& mb = mailboxes[mailbox];
  const UID uid = mb.uidnext++;
  mb.messages.push_back(FakeMessage{uid, std::move(f), std::move(body), ++modseq});
  return uid;
}

// Null when the mailbox or the UID is missing; the pointer lasts only until that mailbox's vector
// changes.
FakeMessage* FakeStore::Find(const std::string& mailbox, UID uid) {
  auto it = mailboxes.find(mailbox);
  if (it == mailboxes.end()) return nullptr;
  for (FakeMessage& m : it->second.messages) {
    if (m.uid == uid) return &m;
  }
  return nullptr;
}

ScriptedServer::ScriptedServer() = default;

// Both Serve loops check stop_ between their timed waits, so the join returns once the current
// wait ends.
ScriptedServer::~ScriptedServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Call once: assigning to a thread that is still joinable terminates the program.
void ScriptedServer::Start() {
  thread_ = std::thread([this] { Serve(); });
}

void ScriptedServer::Serve() {
  while (!stop_) {
    if (!fake_.Accept(50ms)) continue;
    // The greeting goes out before any command is read.
    fake_.Send(
        "* OK [CAPABILITY IMAP4rev1 UIDPLUS NOTIFY CONDSTORE QRESYNC ENABLE LITERAL+] ready\r\n");
    {
      MutexLock lock(mu_);
      // A new connection starts with nothing selected, so a reconnecting client has to SELECT
      // again.
      selected_.clear();
    }
    while (!stop_) {
      std::string tag, line;
      if (!fake_.ReadCommand(&tag, &line, 200ms)) {
        if (!fake_.Connected()) break;
        // Copied under the lock and called without it, so the callback may take mu_ itself, for
        // instance through Locked.
        std::function<std::string()> idle;
        {
          MutexLock lock(mu_);
          idle = idle_;
        }
        if (idle) {
          if (std::string out = idle(); !out.empty()) fake_.Send(out);
        }
        continue;
      }
      // Drops the tag and its following space; a line no longer than the tag gives an empty
      // command.
      const std::string command = line.size() > tag.size() ? line.substr(tag.size() + 1) : "";
      // The command is recorded before the hook sees it, so Commands lists hooked commands too.
      // The hook runs outside the lock, so it may call Locked, SetHook or Drop.
      Hook hook;
      {
        MutexLock lock(mu_);
        commands_.push_back(command);
        hook = hook_;
      }
      std::string reply;
      if (!(hook && hook(tag, command, &reply))) {
        MutexLock lock(mu_);
        reply = Answer(tag, command);
      }
      // An empty reply sends nothing, letting a hook hold its answer back for the idle callback.
      if (!reply.empty()) fake_.Send(reply);
      // The exchange clears drop_, so one Drop closes one connection, and only after the reply has
      // been sent.
      if (command == "LOGOUT" || drop_.exchange(false)) {
        fake_.CloseConnection();
        break;
      }
    }
  }
}

// Runs with mu_ held. The first word picks the branch; a known verb with too few words, or a UID
// command with no mailbox selected, falls through to BAD.
std::string ScriptedServer::Answer(const std::string& tag, const std::string& command) {
  const std::vector<std::string> w = Words(command);
  const std::string verb = w.empty() ? "" : w[0];
  auto ok = [&](std::string_view text = "done") { return fmt::format("{} OK {}\r\n", tag, text); };

  if (verb == "ENABLE") return "* ENABLED QRESYNC\r\n" + ok();
  if (verb == "NOOP") return ok();
  if (verb == "LOGOUT") return "* BYE bye\r\n" + ok();
  if (verb == "CREATE" && w.size() >= 2) {
    const std::string name = Unquote(w[1]);
    // operator[] creates a mailbox with default UIDVALIDITY 100 and uidnext 1.
    if (store_.mailboxes.contains(name)) return tag + " NO [ALREADYEXISTS] Mailbox exists\r\n";
    store_.mailboxes[name];
    return ok();
  }
  if (verb == "SELECT" && w.size() >= 2) {
    const std::string name = Unquote(w[1]);
    auto it = store_.mailboxes.find(name);
    if (it == store_.mailboxes.end()) {
      // A failed SELECT leaves nothing selected, so later UID commands are answered BAD.
      selected_.clear();
      return tag + " NO [NONEXISTENT] Mailbox doesn't exist\r\n";
    }
    selected_ = name;
    const FakeMailbox& mb = it->second;
    std::string out = fmt::format("* {} EXISTS\r\n* OK [UIDVALIDITY {}] v\r\n", mb.messages.size(),
                                  mb.uidvalidity);
    // reported_modseq lets a test make HIGHESTMODSEQ go backwards.
    out += fmt::format("* OK [HIGHESTMODSEQ {}] h\r\n",
                       store_.reported_modseq.value_or(store_.modseq));
    // For "SELECT INBOX (QRESYNC (100 12))", w[4] is "12))", and stoull stops at the parenthesis,
    // giving 12; only expunges recorded with a higher modseq are named.
    if (command.find("QRESYNC") != std::string::npos && w.size() >= 5) {
      const std::uint64_t since = std::stoull(w[4]);
      std::string set;
      for (const auto& [uid, modseq] : mb.expunged) {
        if (modseq <= since) continue;
        if (!set.empty()) set += ',';
        set += std::to_string(uid);
      }
      if (!set.empty()) out += "* VANISHED (EARLIER) " + set + "\r\n";
    }
    return out + ok("[READ-WRITE] selected");
  }

  if (verb == "STATUS" && w.size() >= 3) {
    auto it = store_.mailboxes.find(Unquote(w[1]));
    if (it == store_.mailboxes.end()) return tag + " NO [NONEXISTENT] Mailbox doesn't exist\r\n";
    const FakeMailbox& mb = it->second;
    // Every known item is sent whatever was asked, and w[1] is echoed as sent, quotes included.
    return fmt::format("* STATUS {} (MESSAGES {} UIDNEXT {} UIDVALIDITY {} HIGHESTMODSEQ {})\r\n",
                       w[1], mb.messages.size(), mb.uidnext, mb.uidvalidity,
                       store_.reported_modseq.value_or(store_.modseq)) +
           ok();
  }

  FakeMailbox* mb = nullptr;
  if (auto it = store_.mailboxes.find(selected_); it != store_.mailboxes.end()) mb = &it->second;
  // Gives the 1-based position, as IMAP sequence numbers are.
  auto seq_of = [&](UID uid) {
    std::size_t i = 0;
    while (i < mb->messages.size() && mb->messages[i].uid != uid) ++i;
    return i + 1;
  };

  if (verb == "UID" && w.size() >= 3 && w[1] == "FETCH" && mb != nullptr) {
    std::string out;
    // w[2] is taken as a single UID; when it is not found, only the tagged OK is sent.
    if (command.find("BODY.PEEK[]") != std::string::npos) {
      const UID uid = static_cast<UID>(std::stoul(w[2]));
      if (FakeMessage* m = store_.Find(selected_, uid)) {
        // The doubled braces print a literal such as {42}, followed by the body itself.
        out += fmt::format("* {} FETCH (UID {} FLAGS ({}) BODY[] {{{}}}\r\n{})\r\n", seq_of(uid),
                           uid, FlagText(m->flags), m->body.size(), m->body);
      }
      return out + ok();
    }
    std::uint64_t since = 0;
    // pos + 13 skips "CHANGEDSINCE ", and stoull stops at the closing parenthesis: "(CHANGEDSINCE
    // 30)" gives 30. Without it, since stays 0 and every message is listed.
    if (auto pos = command.find("CHANGEDSINCE "); pos != std::string::npos) {
      since = std::stoull(command.substr(pos + 13));
    }
    const bool sizes = command.find("RFC822.SIZE") != std::string::npos;
    for (std::size_t i = 0; i < mb->messages.size(); ++i) {
      const FakeMessage& m = mb->messages[i];
      // Unlisted messages still count toward the sequence numbers of the ones that follow them.
      if (m.modseq <= since || !InSet(w[2], m.uid) || store_.unlisted.contains(m.uid)) continue;
      out += fmt::format("* {} FETCH (UID {} FLAGS ({}){} MODSEQ ({}))\r\n", i + 1, m.uid,
                         FlagText(m.flags),
                         sizes ? fmt::format(" RFC822.SIZE {}", m.body.size()) : "", m.modseq);
    }
    return out + ok();
  }
  if (verb == "UID" && w.size() >= 4 && w[1] == "STORE" && mb != nullptr) {
    // UID STORE <set> [(UNCHANGEDSINCE <n>)] +FLAGS|-FLAGS (<flags>)
    std::optional<std::uint64_t> unchanged_since;
    std::size_t op = 3;
    // The option word carries its parenthesis: for "UID STORE 3 (UNCHANGEDSINCE 12) +FLAGS
    // (\Seen)", w[4] is "12)", giving 12, and the operation word moves to w[5].
    if (w[3] == "(UNCHANGEDSINCE" && w.size() >= 6) {
      unchanged_since = std::stoull(w[4]);
      op = 5;
    }
    // Parsing starts at the operation word, so the UNCHANGEDSINCE parentheses are not taken for
    // the flag list.
    const flags::FlagList f = ParseFlagList(std::string_view(command).substr(command.find(w[op])));
    std::string out, modified;
    for (std::size_t i = 0; i < mb->messages.size(); ++i) {
      FakeMessage& m = mb->messages[i];
      if (!InSet(w[2], m.uid)) continue;
      // With UNCHANGEDSINCE 12, a message at modseq 13 is left untouched and named in MODIFIED,
      // while the others in the set are still changed.
      if (unchanged_since && m.modseq > *unchanged_since) {
        modified += (modified.empty() ? "" : ",") + std::to_string(m.uid);
        continue;
      }
      // Any operation word other than +FLAGS removes the listed flags.
      if (w[op] == "+FLAGS") {
        for (const std::string& x : f) {
          if (std::find(m.flags.begin(), m.flags.end(), x) == m.flags.end()) m.flags.push_back(x);
        }
      } else {
        std::erase_if(m.flags, [&](const std::string& x) {
          return std::find(f.begin(), f.end(), x) != f.end();
        });
      }
      // Each message in the set gets a new modseq of its own, even when its flags end up the same.
      m.modseq = ++store_.modseq;
      out += fmt::format("* {} FETCH (UID {} FLAGS ({}) MODSEQ ({}))\r\n", i + 1, m.uid,
                         FlagText(m.flags), m.modseq);
    }
    if (!modified.empty()) {
      return out + ok(fmt::format("[MODIFIED {}] Conditional STORE failed", modified));
    }
    return out + ok();
  }
  // Takes a single UID and expunges it only when it carries \Deleted; otherwise it answers OK with
  // no VANISHED.
  if (verb == "UID" && w.size() >= 3 && w[1] == "EXPUNGE" && mb != nullptr) {
    const UID uid = static_cast<UID>(std::stoul(w[2]));
    auto it = std::find_if(mb->messages.begin(), mb->messages.end(), [&](const FakeMessage& m) {
      return m.uid == uid &&
             std::find(m.flags.begin(), m.flags.end(), "\\Deleted") != m.flags.end();
    });
    if (it == mb->messages.end()) return ok();
    mb->messages.erase(it);
    // Keeping the modseq of the expunge is what lets a later QRESYNC SELECT report it.
    mb->expunged.emplace_back(uid, ++store_.modseq);
    return fmt::format("* VANISHED {}\r\n", uid) + ok();
  }
  if (verb == "APPEND" && w.size() >= 3) {
    const std::string name = Unquote(w[1]);
    const std::string& last = w.back();
    const bool non_sync = last.ends_with("+}");
    // The last word is the literal: "{5}" or "{5+}" both give 5, since stoul stops at '+' or '}'.
    // Only the synchronising form gets a continuation.
    const std::size_t n = std::stoul(last.substr(1));
    if (!non_sync) fake_.Send("+ go ahead\r\n");
    std::string body, rest;
    // The literal and the rest of its line are read even when the mailbox is refused, so the next
    // command is read from the right place.
    fake_.ReadBytes(n, &body);
    fake_.ReadLine(&rest);
    auto it = store_.mailboxes.find(name);
    if (it == store_.mailboxes.end()) return tag + " NO [TRYCREATE] Mailbox doesn't exist\r\n";
    // The first parenthesised group is the flag list, as in "APPEND INBOX (\Seen) {5}".
    const flags::FlagList f = w.size() > 3 ? ParseFlagList(command) : flags::FlagList{};
    // Applied before Add, so the stored body can differ from what the client sent.
    if (store_.rewrite_appended) body = store_.rewrite_appended(std::move(body));
    const UID uid = store_.Add(name, std::move(body), f);
    if (!store_.appenduid) return ok("appended");
    return ok(fmt::format("[APPENDUID {} {}] appended", it->second.uidvalidity,
                          store_.reported_appenduid.value_or(uid)));
  }
  return tag + " BAD unexpected command\r\n";
}

}  // namespace vellmoor::sync::testing
