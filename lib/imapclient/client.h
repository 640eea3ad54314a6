// An IMAP4rev1 client connection with pipelined commands.
//
// Client::Dial connects (TLS from the first byte, or plain TCP), waits for the
// greeting, and starts the connection's reader thread. Every command method
// writes one tagged command and returns a handle to wait for its reply; it
// returns once the command is written (for a synchronising literal, that is
// after the server's invitation). Many threads may send commands at the same
// time; the writes are serialised and the reader routes each reply to its
// command:
//   - the tagged reply to the command with that tag;
//   - untagged FETCH data to every UID FETCH and UID STORE in flight whose
//     UID set holds the UID it carries and which asked for an item it carries
//     (FLAGS, a body section, MODSEQ, RFC822.SIZE), each getting the UID and
//     the items it asked for; when none asked for any of its items (a bare
//     UID, say), the UID alone to the oldest whose set holds it. No response
//     says which command it answers, but every one states the message's
//     current data, so an unsolicited flag update is as good an answer as the
//     server's own. A server may split the data of one message over several
//     responses, so a command gets the items of one UID in one or more
//     results, to be merged by the caller (later FLAGS replace earlier ones);
//   - LIST to the pending LIST, and a STATUS for a mailbox that LIST has just
//     named (LIST ... RETURN (STATUS ...); among its last 64 entries, the
//     same name as sent) to that mailbox's entry;
//   - any other STATUS for a mailbox named by a STATUS in flight (the same
//     name as sent, or the same text) to the oldest such command, which
//     merges its items: a notification about that mailbox that comes before
//     the reply states the mailbox's current data as well, and the reply,
//     which comes last, has the final word;
//   - UIDVALIDITY, HIGHESTMODSEQ, NOMODSEQ, EXISTS, FLAGS and VANISHED
//     (EARLIER) to the pending SELECT;
//   - ENABLED to the pending ENABLE; CAPABILITY (data or response code) to the
//     connection's capability set.
// Mailbox names in LIST and STATUS come decoded, or as the failure that says
// why they cannot be (see mailbox_name.h), with the wire form beside them.
// What one command gathers is capped (Options::max_*): past a cap it fails at
// once. Whatever is left goes to the unsolicited-data handler when it is one of
// LIST, STATUS or the NOTIFICATIONOVERFLOW response code, and is dropped
// otherwise. Handler callbacks run on the reader thread, one at a time; while
// one runs nothing more is read from the connection, so a callback may wait
// (for room in a queue, say) but must not wait for a reply on its own
// connection.
//
// Time limits (Options): the dial, the greeting, the rest of a response once
// it has begun, a command's write, a literal in either direction, and the
// server's silence while a command waits for its reply; none while the
// connection is idle, with no command waiting. A limit that passes fails the
// connection. TCP keep-alive is on, so that a peer that has gone is noticed
// within about two minutes even on a connection at rest.
//
// Failures: a NO or BAD reply is a StatusError carrying the response code; a
// connection failure is a NetError (see errors.h). When the connection fails,
// every command in flight fails with that failure, and so does every later one.
// An untagged BYE fails the connection at once (a NetError around
// ErrServerBye), whether or not the server then closes the socket.
//
// Thread-safety: every method of Client may be called from any thread. A
// command handle may be used from any thread, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/conc/chan.h"
#include "lib/imapclient/parser.h"
#include "lib/imapclient/response.h"
#include "lib/imapclient/uidset.h"

namespace vellmoor::imapclient {

namespace detail {
class Conn;
struct Pending;
}  // namespace detail

// The server's capability names, in upper case.
class CapabilitySet {
 public:
  CapabilitySet() = default;
  explicit CapabilitySet(std::vector<std::string> names);

  // Whether the server has `name` (upper case), listed or implied by one it
  // lists: QRESYNC implies CONDSTORE; IMAP4rev2 implies UIDPLUS, LIST-STATUS
  // and LITERAL-; LITERAL+ implies LITERAL-.
  bool Has(std::string_view name) const;

  const std::vector<std::string>& names() const { return names_; }
  bool empty() const { return names_.empty(); }

 private:
  std::vector<std::string> names_;
};

// Callbacks for data that no command claims; an empty function is no handler.
struct UnilateralDataHandler {
  std::function<void(const ListData&)> List;
  std::function<void(const StatusData&)> Status;
  std::function<void()> NotificationOverflow;
};

struct Options {
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds greeting_timeout = std::chrono::seconds(30);
  // Silence allowed within a response once its first byte has arrived, and
  // while waiting for the invitation to send a literal.
  std::chrono::nanoseconds response_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // Writing one literal; silence allowed while receiving one.
  std::chrono::nanoseconds literal_timeout = std::chrono::minutes(5);
  // Silence allowed between responses while at least one command, written
  // in full, waits for its tagged reply: any byte from the server starts it
  // anew. When it passes, the connection fails with a NetError around
  // Errno(ETIMEDOUT) ("no reply from the server for 5m0s"). A connection with
  // no command waiting has no limit.
  std::chrono::nanoseconds reply_timeout = std::chrono::minutes(5);
  // How long Capabilities() waits for an answer to CAPABILITY.
  std::chrono::nanoseconds capability_timeout = std::chrono::seconds(30);
  // What one command may gather before its tagged reply, checked as the data
  // arrives: a command that passes a cap fails at once, and the rest of its
  // data is dropped as it comes (none of it goes to the handler).
  //   The UIDs named by the VANISHED (EARLIER) data of a SELECT, or of a UID
  //   FETCH with the VANISHED modifier.
  std::size_t max_vanished = 16u << 20;
  //   The mailboxes of a LIST, and the memory they take (names, attributes,
  //   status): far beyond any real account, small enough that a runaway
  //   listing cannot take much.
  std::size_t max_list_entries = 100'000;
  std::size_t max_list_bytes = 64u << 20;
  UnilateralDataHandler handler;
  ParserLimits limits;
};

struct QResyncParams {
  std::uint32_t uid_validity = 0;
  std::uint64_t mod_seq = 0;
};

struct SelectOptions {
  bool condstore = false;                // adds "(CONDSTORE)"
  std::optional<QResyncParams> qresync;  // adds "(QRESYNC (<uidvalidity> <modseq>))"
};

// What a SELECT gathered before its tagged reply.
struct SelectData {
  std::uint32_t uid_validity = 0;     // 0 when not reported
  std::uint64_t highest_mod_seq = 0;  // 0 when not reported
  bool no_mod_seq = false;
  std::uint32_t exists = 0;
  std::vector<std::string> flags;
  // The union of every VANISHED (EARLIER) response.
  UidSet vanished;
};

struct ListOptions {
  // Items for RETURN (STATUS (...)), e.g. {"UIDVALIDITY", "HIGHESTMODSEQ"};
  // empty for a plain LIST.
  std::vector<std::string> status_items;
};

struct FetchOptions {
  bool uid = true;
  bool flags = false;
  bool mod_seq = false;
  bool size = false;  // RFC822.SIZE
  // Body sections, "" for the whole message; fetched with BODY.PEEK (so that
  // \Seen is not set) when `peek`.
  std::vector<std::string> body_sections;
  bool peek = true;
  // With changed_since, also the VANISHED modifier (QRESYNC): the server
  // reports the UIDs expunged since then (FetchCommand::Vanished).
  bool vanished = false;
  // A CHANGEDSINCE modifier when not 0.
  std::uint64_t changed_since = 0;
};

enum class StoreOp { kAdd, kRemove, kReplace };  // +FLAGS, -FLAGS, FLAGS

enum class NotifyMailboxes {
  kSelected,
  kSelectedDelayed,
  kInboxes,
  kPersonal,
  kSubscribed,
  kSubtree,
  kMailboxes
};

struct NotifyGroup {
  NotifyMailboxes mailboxes = NotifyMailboxes::kPersonal;
  // For kSubtree and kMailboxes: the mailbox names.
  std::vector<std::string> names;
  // Event names ("MessageNew"); none encodes as NONE.
  std::vector<std::string> events;
};

struct NotifyOptions {
  std::vector<NotifyGroup> groups;  // none: NOTIFY NONE
  bool status = false;              // the STATUS indicator
};

// What the APPENDUID response code reported; zeros (and no UIDs) when the
// reply had none.
struct AppendData {
  std::uint32_t uid_validity = 0;
  std::uint32_t uid = 0;  // the first message's
  // The UIDs of the messages in the order they were sent (one per message of
  // a MULTIAPPEND), as the code's UID set lists them.
  std::vector<std::uint32_t> uids;
};

// A command in flight.
class Command {
 public:
  Command() = default;
  Command(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::Pending> p)
      : conn_(std::move(conn)), p_(std::move(p)) {}

  // Waits for the tagged reply. Success: OK. Failures: StatusError for NO or
  // BAD; the connection's failure when it failed first; an encoding failure
  // when the command could not be sent at all.
  Error Wait() const;

  // Closed once the command has ended (its reply came, or it failed).
  conc::Chan<conc::Unit> Done() const;

  // The tagged reply; meaningful once Wait() returned success or a StatusError.
  StatusResponse Reply() const;

  // Whether the command was written in full. A command that failed without
  // being sent could not be encoded, or the connection failed first.
  bool Sent() const;

 protected:
  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::Pending> p_;
};

// UID FETCH and UID STORE: the FETCH results routed to the command, in order.
class FetchCommand : public Command {
 public:
  using Command::Command;

  // The next FETCH result, waiting for it; nothing once no more will come
  // (Wait() tells how the command ended). Fails with the connection's
  // failure when the connection failed before the tagged reply.
  [[nodiscard]] Result<std::optional<FetchData>> Next() const;

  // Drops the results not taken and waits for the tagged reply.
  Error Wait() const;

  // After Wait: the UIDs of the VANISHED (EARLIER) responses to a fetch with
  // FetchOptions::vanished, their union.
  UidSet Vanished() const;
};

class SelectCommand : public Command {
 public:
  using Command::Command;
  // What the SELECT gathered, once its tagged reply came.
  [[nodiscard]] Result<SelectData> Wait() const;
};

class ListCommand : public Command {
 public:
  using Command::Command;
  // The LIST responses in arrival order, each with the STATUS data that came
  // for it. They are handed over once: a later call gives an empty list.
  [[nodiscard]] Result<std::vector<ListData>> Wait() const;
};

class StatusCommand : public Command {
 public:
  using Command::Command;
  // What the server reported of the mailbox once the tagged reply came: the
  // items of every STATUS response routed to the command, later values
  // replacing earlier ones, with the mailbox's name as asked for. An item
  // that no response carried is absent (all of them when none came).
  [[nodiscard]] Result<StatusData> Wait() const;
};

class EnableCommand : public Command {
 public:
  using Command::Command;
  // The capabilities the server reported as enabled.
  [[nodiscard]] Result<std::vector<std::string>> Wait() const;
};

// An APPEND whose message is written by the caller: Write (any number of
// times, `size` bytes in all), Close, then Wait.
//
// The connection's command stream is held from Client::Append until the
// literal is finished, refused or failed; no other command is written
// meanwhile. Every path releases it: a refusal or failure in Write, Close, and
// the destructor. A handle dropped in the middle of its literal closes the
// connection, whose command stream cannot be recovered.
class AppendCommand {
 public:
  AppendCommand(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::Pending> p,
                std::size_t size, bool holding, bool non_sync, Error err);
  ~AppendCommand();
  AppendCommand(AppendCommand&& other) noexcept;
  AppendCommand& operator=(AppendCommand&&) = delete;
  AppendCommand(const AppendCommand&) = delete;

  // Writes message bytes. The first call on a synchronising literal waits for
  // the server's invitation. Failures: the server's refusal (a StatusError;
  // the command has then ended), writing more than announced, or a connection
  // failure. After a failure every call fails the same way.
  Error Write(std::string_view data);

  // Finishes the current message and announces one more of `size` bytes
  // with `flags`, for a server with MULTIAPPEND: the messages are appended
  // together, all of them or none. Fails as Close does, or when the
  // announcement cannot be written.
  Error Next(const std::vector<std::string>& flags, std::size_t size);

  // Finishes the literal and the command. Fails when fewer bytes were written
  // than announced (the connection is then closed), when the final write
  // fails, or with the failure of an earlier Write.
  Error Close();

  // Waits for the tagged reply; what its APPENDUID code reported (zeros when
  // there is none).
  [[nodiscard]] Result<AppendData> Wait() const;

 private:
  void Release();

  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::Pending> p_;
  std::size_t size_ = 0;
  std::size_t written_ = 0;
  bool holding_ = false;
  bool non_sync_ = false;
  bool invited_ = false;
  bool closed_ = false;
  Error err_;
};

class Client {
 public:
  // Connects to `address` ("host:port"), with TLS when `tls`, and waits for
  // the greeting. A stop requested through `stop` before Dial returns ends
  // the connection attempt, the handshake or the wait for the greeting at
  // once (only the name look-up runs to its end). Failures: the transport's
  // (see transport.h); a NetError with ETIMEDOUT when no greeting came in
  // time; the end of the connection before the greeting; a StatusError for a
  // BYE greeting; a NetError around ErrConnClosed after a stop.
  [[nodiscard]] static Result<std::unique_ptr<Client>> Dial(std::string_view address, bool tls,
                                                            const Options& options,
                                                            std::stop_token stop = {});

  // Closes the connection and joins its reader thread (see Close).
  // REQUIRES: not called from one of the connection's handler callbacks,
  // whose thread is the reader itself: that stops the program with a message.
  // A callback may Close() the connection; the owner destroys it later.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the socket and waits until the reader thread has ended (and joins
  // it); after it returns no handler callback runs. Commands in flight fail
  // with a NetError around ErrConnClosed. Idempotent. Called from a handler
  // callback it does not wait: no further callback runs, not even for
  // responses already read, the reader ends when the callback returns, and
  // the next Close() from another thread, or the destructor, joins it.
  void Close();

  // Ends the connection like Close, but without waiting for the reader
  // thread, so it may be called where nothing may block (a stop callback, for
  // one); Close or the destructor joins the reader later. Commands in flight
  // fail with a NetError around ErrConnClosed. Idempotent.
  void Shutdown();

  // Closed once the connection has ended, for whatever reason, and before
  // any command fails because it ended: a caller that sees a command fail
  // with a connection failure finds it closed. The reader may still be
  // finishing (Close joins it).
  conc::Chan<conc::Unit> Closed() const;

  const std::string& address() const;

  // The server's capabilities: the set already known (from the greeting or a
  // CAPABILITY response code, for instance in the LOGIN reply), or else the
  // answer to a CAPABILITY command, waited for at most
  // Options::capability_timeout. Empty when none could be had.
  CapabilitySet Capabilities();

  Command Noop();
  Command Capability();
  // After a successful LOGIN the capabilities known before are forgotten
  // unless the reply brought new ones, since they change with the login.
  Command Login(std::string_view user, std::string_view password);
  EnableCommand Enable(const std::vector<std::string>& capabilities);
  SelectCommand Select(std::string_view mailbox, const SelectOptions& options);
  // LIST <reference> <pattern> [RETURN (STATUS (...))]; both are sent as
  // quoted strings in their wire form.
  ListCommand List(std::string_view reference, std::string_view pattern,
                   const ListOptions& options);
  Command Create(std::string_view mailbox);
  // STATUS <mailbox> (<items>), e.g. items {"UIDVALIDITY", "HIGHESTMODSEQ"}.
  StatusCommand Status(std::string_view mailbox, const std::vector<std::string>& items);
  // NOTIFY NONE, or NOTIFY SET [STATUS] (<mailboxes> (<events>)) ...
  Command Notify(const NotifyOptions& options);
  FetchCommand UidFetch(const UidSet& uids, const FetchOptions& options);
  // UID STORE <uids> [(UNCHANGEDSINCE <n>)] +FLAGS|-FLAGS|FLAGS[.SILENT] (<flags>). With
  // `unchanged_since` the store is conditional (CONDSTORE): the server changes
  // only the messages not modified since that modification sequence and names
  // the others in the MODIFIED response code of its reply, which is still OK
  // (see Reply() once Wait() has succeeded). 0 is a condition too, one that
  // every message with a modification sequence fails.
  FetchCommand UidStore(const UidSet& uids, StoreOp op, const std::vector<std::string>& flags,
                        bool silent = false,
                        std::optional<std::uint64_t> unchanged_since = std::nullopt);
  Command UidExpunge(const UidSet& uids);
  // APPEND <mailbox> [(<flags>)] {<size>}: the literal is announced as
  // non-synchronising ("{n+}") when it is at most 4096 bytes and the server
  // has LITERAL-, else as synchronising.
  AppendCommand Append(std::string_view mailbox, const std::vector<std::string>& flags,
                       std::size_t size);

 private:
  explicit Client(std::shared_ptr<detail::Conn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<detail::Conn> conn_;
};

}  // namespace vellmoor::imapclient
