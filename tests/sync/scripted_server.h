// A scripted IMAP server for the synchroniser's tests: an in-memory store
// that answers the commands the synchroniser sends, serving one connection at
// a time on a thread of its own, with hooks to misbehave where a real server
// will not on demand (a HIGHESTMODSEQ that goes backwards, a failing FETCH of
// one UID, a refused CREATE, an APPEND without APPENDUID, a NIL body, a
// connection lost before a reply).
//
// Commands understood: ENABLE, SELECT (CONDSTORE or QRESYNC, with VANISHED
// (EARLIER) for the UIDs expunged since the given modification sequence),
// STATUS (every item it knows, whichever are asked for), UID
// FETCH (a set of UIDs with UID FLAGS, optionally MODSEQ, RFC822.SIZE and
// CHANGEDSINCE; MODSEQ is sent whether asked for or not, as a server with
// CONDSTORE enabled does; one UID with BODY.PEEK[]), UID STORE
// +FLAGS/-FLAGS, optionally (UNCHANGEDSINCE n) (a message whose modseq is
// above n is left alone and named in the reply's [MODIFIED <uids>]), UID
// EXPUNGE, APPEND (either kind of literal), CREATE, NOOP, LOGOUT. Anything
// else gets BAD.
//
// Thread-safety: the store is guarded; the test may read and change it (with
// Locked) while the server thread serves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "src/flags/flags.h"
#include "src/flags/uid.h"
#include "tests/support/fake_imap.h"

namespace vellmoor::sync::testing {

struct FakeMessage {
  UID uid = 0;
  flags::FlagList flags;
  std::string body;
  std::uint64_t modseq = 0;
};

struct FakeMailbox {
  std::uint32_t uidvalidity = 100;
  UID uidnext = 1;
  std::vector<FakeMessage> messages;                    // ascending UIDs
  std::vector<std::pair<UID, std::uint64_t>> expunged;  // UID and the modseq of its expunge
};

struct FakeStore {
  std::uint64_t modseq = 10;  // the server's current HIGHESTMODSEQ, shared by every mailbox
  std::map<std::string, FakeMailbox> mailboxes;
  bool appenduid = true;  // answer APPEND with APPENDUID
  // Named in APPENDUID instead of the new message's UID, when set.
  std::optional<UID> reported_appenduid;
  // Reported instead of the real HIGHESTMODSEQ at SELECT, when set.
  std::optional<std::uint64_t> reported_modseq;
  // Applied to every appended message before it is stored, when set: a
  // server that keeps a message in another form than it was sent.
  std::function<std::string(std::string)> rewrite_appended;
  // Left out of every listing (UID FETCH without a body), though stored: a
  // server whose view of a mailbox lags behind what it has stored.
  std::set<UID> unlisted;

  // Adds a message to `mailbox` and returns its UID.
  UID Add(const std::string& mailbox, std::string body, flags::FlagList flags = {});
  FakeMessage* Find(const std::string& mailbox, UID uid);
};

class ScriptedServer {
 public:
  // A hook sees every command line (without its tag) before the store does.
  // It may answer it itself through `reply` (the raw text to send, tagged
  // reply included) and return true; false leaves the command to the store.
  using Hook =
      std::function<bool(const std::string& tag, const std::string& command, std::string* reply)>;

  ScriptedServer();
  ~ScriptedServer();  // stops serving

  std::string Address() const { return fake_.Address(); }

  // Serves connections, one after the other, on the server's thread: a
  // client that has lost its connection may connect again.
  void Start();

  // For a hook: the connection is closed once the hook returns (after its
  // reply, if it gives one), as a network that fails does.
  void Drop() { drop_ = true; }

  // Called on the server's thread whenever no command has come for a while
  // (200 ms); what it returns is sent. For replies a hook held back (a hook
  // that returns true with an empty reply).
  void SetIdle(std::function<std::string()> idle) {
    MutexLock lock(mu_);
    idle_ = std::move(idle);
  }

  // Runs `fn` with the store locked.
  template <typename Fn>
  auto Locked(Fn&& fn) {
    MutexLock lock(mu_);
    return fn(store_);
  }
  void SetHook(Hook hook) {
    MutexLock lock(mu_);
    hook_ = std::move(hook);
  }
  // The command lines received so far, without tags.
  std::vector<std::string> Commands() {
    MutexLock lock(mu_);
    return commands_;
  }

 private:
  void Serve();
  // The answer to one command; may read a literal from the connection.
  std::string Answer(const std::string& tag, const std::string& command) REQUIRES(mu_);

  vellmoor::testing::FakeImapServer fake_;
  Mutex mu_;
  FakeStore store_ GUARDED_BY(mu_);
  Hook hook_ GUARDED_BY(mu_);
  std::function<std::string()> idle_ GUARDED_BY(mu_);
  std::vector<std::string> commands_ GUARDED_BY(mu_);
  std::string selected_ GUARDED_BY(mu_);
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::thread thread_;
};

}  // namespace vellmoor::sync::testing
