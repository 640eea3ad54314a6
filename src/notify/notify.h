// The NOTIFY listener: the producer of remote events for one account.
//
// It keeps one IMAP connection of its own, on which it asks the server with
// NOTIFY to report new and expunged messages, flag changes and mailbox
// creations, deletions and renames in every personal mailbox, and turns each
// report into a RemoteEvent on the account's remote-event queue. At every
// (re)connection and after every notification overflow it lists all mailboxes
// and queues one event per mailbox, so that nothing changed while no
// notifications came is missed. It never selects a mailbox.
//
// A server may stop reporting a mailbox's changes without a word: Dovecot
// watches the files of each mailbox as they were when NOTIFY was set, and
// once it has started a mailbox's transaction log afresh it reports that
// mailbox late or, for INBOX, not at all. So while the connection is quiet
// the listener asks for INBOX's status every Options::check_interval, and
// every Options::listing_interval it sets NOTIFY again (the server then
// watches the files as they are) and lists every mailbox with its status; a
// mailbox whose status differs from what the listener last saw of it (in a
// listing, an answer or a notification) is queued.
//
//   notify::Listener listener = notify::NewListener(account, logger);
//   conc::Chan<notify::RemoteEvent> events(100);
//   Error why = listener.Run(account_scope, events, *group);  // until it stops for good
//
// Thread-safety: Run is called once, from one thread; the listener's
// callbacks run on the IMAP client library's reader thread of its connection.
// The listener must outlive Run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "lib/conc/timer.h"
#include "lib/imapclient/client.h"
#include "lib/log/log.h"
#include "src/backoff/backoff.h"
#include "src/config/config.h"
#include "src/imap/imap.h"
#include "src/ready/ready.h"

namespace vellmoor::notify {

// A change on the server: the mailbox it concerns and, for the events of a
// listing on a server with LIST-STATUS, the mailbox's UIDVALIDITY and
// HIGHESTMODSEQ. Events made from notifications carry no status.
struct RemoteEvent {
  std::string Mailbox;
  std::optional<imap::MailboxStatus> Status;
  // False when the listing, or the LIST notification, marked the mailbox
  // \Noselect or \NonExistent. A STATUS notification or answer says
  // nothing of it and leaves it true: the server reports the status of a
  // mailbox that holds messages, which can be selected.
  bool Selectable = true;

  bool operator==(const RemoteEvent&) const = default;
};

// Time limits that tests shorten; the defaults are the production values.
struct Options {
  // How often a keep-alive NOOP is sent on an idle connection.
  conc::Duration keep_alive = std::chrono::seconds(180);
  // The first retry delay; it doubles after every failed attempt, up to
  // max_retry_delay.
  conc::Duration retry_unit = std::chrono::seconds(1);
  conc::Duration max_retry_delay = std::chrono::seconds(300);
  // How long a connection must have stayed up for the retry delay to start
  // again from retry_unit once it is lost. A server that drops every
  // connection right after the set-up is then retried with growing delays
  // instead of being listed in full every second.
  conc::Duration stable_connection = std::chrono::seconds(60);
  // How long the connection stays quiet before INBOX's status is asked for,
  // and before NOTIFY is set again and every mailbox listed with its status
  // (each counted from the end of its previous check or from the set-up).
  conc::Duration check_interval = std::chrono::seconds(10);
  conc::Duration listing_interval = std::chrono::seconds(60);
  // The connection's own limits (the NOOP reply time-out among them).
  imap::Options imap;
  // Called with every retry delay just before it is waited for (tests).
  std::function<void(conc::Duration)> on_retry_delay;
};

// The NOTIFY request: NOTIFY SET (PERSONAL (MessageNew MessageExpunge
// FlagChange MailboxName)).
imapclient::NotifyOptions notifyOptions();

class Listener {
 public:
  Listener(config::Account account, log::Logger logger, Options options = {});

  Listener(Listener&&) = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Connects, sets NOTIFY and queues one event per listed mailbox, reports
  // ready to `group` once (after the first such set-up), then queues an event
  // for every notification until it stops for good. A connection failure
  // (imap::IsRetriableError) is followed by a new connection after the retry
  // delay; any other failure stops the listener with an ERROR line
  // "Non-connection error, aborting listener.", and so does the end of
  // `scope` (without that line).
  //
  // Every put on `queue` waits while it is full and gives up only when
  // `scope` ends; nothing is dropped. The end of `scope` also ends a set-up
  // that waits for the server's replies (the connection is closed). Returns the failure that
  // stopped it (always one: the scope's cancellation, or the non-retriable failure, or the connect
  // failure pending when the scope ended). Once it has returned, nothing is put on `queue` any more
  // and the connection is closed.
  Error Run(const conc::Scope& scope, conc::Chan<RemoteEvent> queue, ready::ReadyGroup& group);

 private:
  // A connection with NOTIFY set and every mailbox queued, or the failure of
  // connect or initConnection, unchanged.
  Result<std::shared_ptr<imap::Client>> connectAndNotify(const conc::Scope& scope);
  // A logged-in connection whose unsolicited data goes to the callbacks
  // below. Failure: "failed to connect: %w".
  Result<std::shared_ptr<imap::Client>> connect(const conc::Scope& scope);
  // Sets NOTIFY, then lists and queues every mailbox. A failure closes the
  // connection: "failed to initialise NOTIFY: %w" or "failed to enumerate
  // mailboxes: %w".
  Error initConnection(const conc::Scope& scope, imap::Client& conn);
  // Lists every mailbox with its status and queues one event for each, in the
  // server's order. Failures: "failed to list mailboxes: %w", or the scope's
  // when it ended while waiting for room in the queue.
  Error enqueueMailboxes(const conc::Scope& scope, imap::Client& conn);
  // Keeps the connection alive, runs the periodic checks and re-sets it up
  // after an overflow until it ends: with the scope's failure (the
  // connection then closed), ECONNRESET when the connection closed, or the
  // failure of a check or a re-set-up (the connection then closed).
  Error eventLoop(const conc::Scope& scope, imap::Client& conn);
  // Queues INBOX when its status changed. Failures: "failed to check INBOX:
  // %w", the scope's; each closes the connection.
  Error checkInbox(const conc::Scope& scope, imap::Client& conn);
  // Ends NOTIFY and sets it again, then lists every mailbox with its status
  // and queues those whose status changed. Failures: "failed to initialise
  // NOTIFY: %w", "failed to enumerate mailboxes: %w" around "failed to list
  // mailboxes: %w" or the scope's; each closes the connection.
  Error checkMailboxes(const conc::Scope& scope, imap::Client& conn);

  // The callbacks for unsolicited data, on the connection's reader thread.
  void onList(const conc::Scope& scope, const imapclient::ListData& list);
  void onStatus(const conc::Scope& scope, const imapclient::StatusData& status);
  void onOverflow();

  // Waits for the next retry delay; false when the scope ended first.
  bool waitToRetry(const conc::Scope& scope, backoff::Backoff& delay);

  // What the listener last saw of a mailbox's status; an item not seen is
  // absent.
  struct SeenStatus {
    std::optional<std::uint32_t> uid_validity;
    std::optional<std::uint64_t> highest_mod_seq;
    std::optional<std::uint32_t> messages;
    std::optional<std::uint32_t> uid_next;
  };
  // Shared by the listener's thread and the callbacks.
  struct Seen {
    Mutex mu;
    std::map<std::string, SeenStatus> mailboxes GUARDED_BY(mu);
  };

  // Records `status` as the last seen of `mailbox`; true when the mailbox was
  // not seen before or an item seen before has another value now.
  bool noteStatus(const std::string& mailbox, const SeenStatus& status);
  // Records the status of every listed mailbox and forgets the mailboxes
  // not listed; returns the events for those that are new or changed, or for
  // every one when `all`.
  std::vector<RemoteEvent> noteListing(std::vector<imap::ListedMailbox> listing, bool all);

  config::Account account_;
  log::Logger logger_;
  // Set by Run before the first connection, read by the callbacks.
  conc::Chan<RemoteEvent> queue_;
  // Raised by the overflow callback, taken by the event loop; capacity 1.
  conc::Chan<conc::Unit> overflowSignal_;
  Options options_;
  std::unique_ptr<Seen> seen_;
};

// A listener for `account` (its own copy, with the server and the password
// resolved) that logs to `logger`.
Listener NewListener(config::Account account, log::Logger logger, Options options = {});

}  // namespace vellmoor::notify
