// The connection behind Client: the command stream, the table of commands in
// flight, the reader thread and the routing of responses. Internal to the
// library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "lib/base/error.h"
#include "lib/conc/chan.h"
#include "lib/imapclient/client.h"
#include "lib/imapclient/encode.h"
#include "lib/imapclient/transport.h"

namespace vellmoor::imapclient::detail {

enum class Kind { kGeneric, kLogin, kEnable, kSelect, kList, kFetch, kAppend };

// One command in flight. The routing fields are set before it is sent and not
// changed afterwards; everything below `mutable state` is guarded by Conn::mu.
struct Pending {
  Kind kind = Kind::kGeneric;
  std::string tag;
  std::optional<UidSet> uids;  // the UID set of a UID FETCH or UID STORE
  bool wants_flags = false;
  bool wants_body = false;
  bool list_status = false;
  std::uint64_t caps_generation = 0;  // LOGIN: the capability set it was sent under

  // mutable state
  bool sent = false;
  bool done = false;
  Error err;
  StatusResponse reply;
  bool invited = false;  // a continuation request came
  std::deque<FetchData> fetches;
  std::unordered_set<std::uint32_t> fetched_uids;  // UIDs of the results routed here
  std::vector<ListData> lists;
  SelectData select;
  std::vector<std::string> enabled;
  std::condition_variable cv;
  conc::Chan<conc::Unit> done_ch{0};
};

// A lock that one thread may take and another release: the command stream is
// held across an APPEND's calls, which need not come from one thread.
class StreamLock {
 public:
  void Lock() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !held_; });
    held_ = true;
  }
  void Unlock() {
    {
      std::lock_guard lk(m_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Options options, std::unique_ptr<Transport> transport);
  ~Conn();

  void StartReader();
  // Waits for the greeting: its failure, or success.
  Error AwaitGreeting();
  // Shuts the transport down and, unless called on the reader thread, waits
  // for the reader to end.
  void Close();

  // Sends a whole command (holding the command stream while writing it).
  // Failures complete `p`.
  void Send(const std::shared_ptr<Pending>& p, const EncodedCommand& cmd);

  // Takes the command stream, registers `p` and writes `head` followed by the
  // announcement of a literal of `size` bytes. True when the stream is still
  // held (the caller then writes the literal); false when `p` has failed.
  bool BeginLiteralCommand(const std::shared_ptr<Pending>& p, const EncodedCommand& head,
                           std::size_t size, bool* non_sync);

  // Waits for the invitation to send a literal. Success: invited. A refusal
  // (the command ended instead) sets `*refused` and returns its failure. The
  // server may answer earlier commands first, for as long as that takes; only
  // a connection silent for Options::response_timeout fails (and is failed).
  Error AwaitInvitation(const std::shared_ptr<Pending>& p, bool* refused);

  // Fails the connection with `err` (kept as the failure of every command in
  // flight) and shuts the transport down.
  void Abort(const Error& err);

  // Completes `p` with `err` unless it has completed already.
  void Complete(const std::shared_ptr<Pending>& p, const Error& err);

  CapabilitySet Capabilities();

  const Options opts;
  const std::unique_ptr<Transport> transport;
  StreamLock stream;

  std::mutex mu;
  // Guarded by mu:
  std::vector<std::shared_ptr<Pending>> pending;  // in the order sent
  std::shared_ptr<Pending> awaiting_invitation;
  std::uint64_t next_tag = 1;
  CapabilitySet caps;
  bool caps_known = false;
  std::uint64_t caps_generation = 0;
  bool greeted = false;
  Error greeting_err;
  std::condition_variable greeting_cv;
  bool closed = false;
  Error closed_err;

  const conc::Chan<conc::Unit> closed_ch{0};

 private:
  // Assigns a tag and enters `p` in the table; fails `p` when the connection
  // has ended. REQUIRES: the command stream held.
  bool Register(const std::shared_ptr<Pending>& p);
  // Writes `text` then each part of `parts`, announcing literals; returns
  // with `*stream_ok` false when the command stream is broken.
  Error WriteParts(const std::shared_ptr<Pending>& p, std::string text,
                   const std::vector<EncodedCommand::Part>& parts, bool* stream_ok);
  bool NonSyncLiteral(std::size_t size);

  void ReadLoop();
  void Finish(const Error& err);
  void Dispatch(Response r);
  void OnGreeting(Response& r);
  void OnTagged(Response& r);
  void OnUntaggedStatus(const StatusResponse& st);
  void OnFetch(FetchData f);
  // REQUIRES: mu held.
  void SetCaps(std::vector<std::string> names);
  std::shared_ptr<Pending> Oldest(Kind kind);
  void CompleteLocked(const std::shared_ptr<Pending>& p, const Error& err);

  // When the reader last received bytes (Clock ticks since its epoch).
  std::atomic<Clock::rep> last_read_{0};

  std::thread reader_;
  std::thread::id reader_id_;
  std::mutex join_mu_;
};

}  // namespace vellmoor::imapclient::detail
