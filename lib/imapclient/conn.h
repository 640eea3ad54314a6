// The connection behind Client: the command stream, the table of commands in
// flight, the reader thread and the routing of responses. Internal to the
// library.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/conc/chan.h"
#include "lib/imapclient/client.h"
#include "lib/imapclient/encode.h"
#include "lib/imapclient/transport.h"

namespace vellmoor::imapclient::detail {

enum class Kind { kGeneric, kLogin, kEnable, kSelect, kList, kStatus, kFetch, kAppend };

// One command in flight. The routing fields are set before it is sent and not
// changed afterwards; the state below them is guarded by the connection's
// mutex, which `mu` names.
struct Pending {
  Pending(Mutex& conn_mu, Kind k) : mu(conn_mu), kind(k) {}

  Mutex& mu;  // the connection's
  const Kind kind;
  std::optional<UidSet> uids;  // the UID set of a UID FETCH or UID STORE
  // The items a UID FETCH or UID STORE asked for.
  bool wants_flags = false;
  bool wants_body = false;
  bool wants_mod_seq = false;
  bool wants_size = false;
  bool wants_vanished = false;  // a UID FETCH with the VANISHED modifier
  bool list_status = false;
  // The mailbox of a STATUS: its wire form as sent, and its text.
  std::string status_wire;
  std::string status_name;
  // Set by Conn::Register, under `mu`, before the command is written; read
  // afterwards by the writer and, under `mu`, by the reader.
  std::string tag;
  std::uint64_t caps_generation = 0;  // LOGIN: the capability set it was sent under

  bool sent GUARDED_BY(mu) = false;
  bool done GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  StatusResponse reply GUARDED_BY(mu);
  bool invited GUARDED_BY(mu) = false;  // a continuation request came
  std::deque<FetchData> fetches GUARDED_BY(mu);
  std::vector<ListData> lists GUARDED_BY(mu);
  std::size_t list_bytes GUARDED_BY(mu) = 0;  // what `lists` takes, roughly
  SelectData select GUARDED_BY(mu);
  StatusData status GUARDED_BY(mu);
  // The VANISHED (EARLIER) data of a SELECT (into select.vanished) or of a
  // UID FETCH with the VANISHED modifier (into vanished), and how many UIDs
  // they named.
  UidSet vanished GUARDED_BY(mu);
  std::uint64_t vanished_count GUARDED_BY(mu) = 0;
  std::vector<std::string> enabled GUARDED_BY(mu);
  CondVar cv;
  const conc::Chan<conc::Unit> done_ch{0};
};

// A lock that one thread may take and another release: the command stream is
// held across an APPEND's calls, which need not come from one thread.
class StreamLock {
 public:
  void Lock() {
    MutexLock lk(m_);
    while (held_) cv_.Wait(m_);
    held_ = true;
  }
  void Unlock() {
    {
      MutexLock lk(m_);
      held_ = false;
    }
    cv_.NotifyOne();
  }

 private:
  Mutex m_;
  CondVar cv_;
  bool held_ GUARDED_BY(m_) = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Options options, std::unique_ptr<Transport> transport);
  // REQUIRES: the reader has been joined (Close() returned on another thread)
  // or never started.
  ~Conn();

  void StartReader();
  // Waits for the greeting: its failure, or success.
  Error AwaitGreeting();
  // Shuts the transport down and, unless called on the reader thread, waits
  // for the reader to end and joins it.
  void Close();
  // Whether the calling thread is the connection's reader.
  bool OnReaderThread() const { return std::this_thread::get_id() == reader_id_.load(); }

  // Sends a whole command (holding the command stream while writing it).
  // Failures complete `p`.
  void Send(const std::shared_ptr<Pending>& p, const EncodedCommand& cmd);

  // Takes the command stream, registers `p` and writes `head` followed by the
  // announcement of a literal of `size` bytes. Nothing when `p` has failed
  // (the stream is then released); else the stream is still held, for the
  // caller to write the literal, and the value says whether the literal was
  // announced as non-synchronising.
  std::optional<bool> BeginLiteralCommand(const std::shared_ptr<Pending>& p,
                                          const EncodedCommand& head, std::size_t size);

  // For a command that holds the command stream after its literal (a
  // MULTIAPPEND): writes `head` and the announcement of one more literal of
  // `size` bytes. Whether that literal is non-synchronising; when the write
  // fails, the connection has been failed and the stream is released.
  Result<bool> AnnounceLiteral(const std::shared_ptr<Pending>& p, const EncodedCommand& head,
                               std::size_t size);

  // Waits for the invitation to send a literal. Success: invited. A refusal
  // (the command ended instead) returns the command's failure; the command
  // stream is then intact. The server may answer earlier commands first, for
  // as long as that takes; only a connection silent for
  // Options::response_timeout fails (and is failed).
  Error AwaitInvitation(const std::shared_ptr<Pending>& p);

  // Fails the connection with `err` (kept as the failure of every command in
  // flight) and shuts the transport down.
  void Abort(const Error& err);

  // Completes `p` with `err` unless it has completed already.
  void Complete(const std::shared_ptr<Pending>& p, const Error& err);

  // Records that `p` has been written in full: from now on it waits for its
  // reply, and the server's silence counts against Options::reply_timeout.
  void MarkSent(const std::shared_ptr<Pending>& p);

  CapabilitySet Capabilities();

  // Tells the analysis that the state of `p`, which this connection's mutex
  // guards, may be used where that mutex is held.
  void Held([[maybe_unused]] const Pending& p) const REQUIRES(mu) ASSERT_CAPABILITY(p.mu) {
    assert(&p.mu == &mu);
  }

  // A new command of `kind` for this connection.
  std::shared_ptr<Pending> NewPending(Kind kind) { return std::make_shared<Pending>(mu, kind); }

  const Options opts;
  const std::unique_ptr<Transport> transport;
  StreamLock stream;

  Mutex mu;
  const conc::Chan<conc::Unit> closed_ch{0};

 private:
  // Assigns a tag and enters `p` in the table; fails `p` when the connection
  // has ended. REQUIRES: the command stream held.
  bool Register(const std::shared_ptr<Pending>& p);
  // Writes `text` then each part of `parts`, announcing literals.
  Error WriteParts(const std::shared_ptr<Pending>& p, std::string text,
                   const std::vector<EncodedCommand::Part>& parts);
  bool NonSyncLiteral(std::size_t size);

  void ReadLoop();
  // Whether a command written in full waits for its tagged reply.
  bool AwaitingReply() REQUIRES(mu);
  // When a command waiting for its reply has had Options::reply_timeout of
  // silence. REQUIRES: one waits.
  Clock::time_point ReplyDeadline() REQUIRES(mu);
  // How long the reader may wait for the next response (see ReadLoop).
  Clock::time_point IdleDeadline();
  // Whether a command has waited for its reply while the server was silent
  // for Options::reply_timeout.
  bool ReplyOverdue();
  void Finish(const Error& err);
  void Dispatch(Response r);
  void OnGreeting(Response& r);
  void OnTagged(Response& r);
  void OnUntaggedStatus(const StatusResponse& st);
  void OnFetch(FetchData f);
  void SetCaps(std::vector<std::string> names) REQUIRES(mu);
  std::shared_ptr<Pending> Oldest(Kind kind) REQUIRES(mu);
  // Ends `p` with `err` unless it has ended already, and takes it out of the
  // table.
  void CompleteLocked(const std::shared_ptr<Pending>& p, const Error& err) REQUIRES(mu);
  // Ends `p` with `err` before its tagged reply, for a cap passed: it stays
  // in the table until that reply, so that the rest of its data goes nowhere.
  void FailEarly(Pending& p, const Error& err) REQUIRES(mu);
  void OnList(ListData list);
  void OnStatus(StatusData status);

  std::vector<std::shared_ptr<Pending>> pending_ GUARDED_BY(mu);  // in the order sent
  std::shared_ptr<Pending> awaiting_invitation_ GUARDED_BY(mu);
  std::uint64_t next_tag_ GUARDED_BY(mu) = 1;
  CapabilitySet caps_ GUARDED_BY(mu);
  bool caps_known_ GUARDED_BY(mu) = false;
  std::uint64_t caps_generation_ GUARDED_BY(mu) = 0;
  bool greeted_ GUARDED_BY(mu) = false;
  Error greeting_err_ GUARDED_BY(mu);
  CondVar greeting_cv_;
  bool closed_ GUARDED_BY(mu) = false;
  Error closed_err_ GUARDED_BY(mu);

  // When the reader last received bytes (Clock ticks since its epoch).
  std::atomic<Clock::rep> last_read_{0};
  // Since when a command has been waiting for its reply without a break:
  // set when one is written in full while none waits.
  Clock::time_point awaiting_since_ GUARDED_BY(mu);

  // The reader holds a reference to the connection while it runs, so that
  // nothing it uses goes away under it; whoever closes the connection on
  // another thread joins it.
  Mutex join_mu_;
  std::jthread reader_ GUARDED_BY(join_mu_);
  std::atomic<std::thread::id> reader_id_;
};

}  // namespace vellmoor::imapclient::detail
