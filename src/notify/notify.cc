#include "src/notify/notify.h"

#include <cerrno>
#include <thread>
#include <utility>

namespace vellmoor::notify {
namespace {

// A value for the log when the server left a STATUS item out.
std::string OrNone(const std::optional<std::uint32_t>& v) {
  return v ? std::to_string(*v) : std::string("none");
}

// The name of a notification's mailbox; none, with a WARN line, when the
// name the server sent does not decode (any other name would be another
// mailbox).
std::optional<std::string> NotifiedName(const log::Logger& logger,
                                        const imapclient::MailboxName& name,
                                        const std::string& wire) {
  if (name) return *name;
  logger.Warn("Skipping mailbox whose name cannot be decoded",
              {{"mailbox", wire}, {"error", name.error()}});
  return std::nullopt;
}

// Closes `conn` if `scope` ends before the guard goes. The set-up's commands
// wait for their replies without watching the scope, so a server that stops
// answering would otherwise hold a cancelled account for ever.
class CloseOnCancel {
 public:
  CloseOnCancel(const conc::Scope& scope, imap::Client& conn)
      : thread_([scope, &conn, finished = finished_] {
          conc::Select(conc::OnRecv(scope.Done(), [&](auto) { conn.Close(); }),
                       conc::OnRecv(finished));
        }) {}
  ~CloseOnCancel() {
    finished_.Close();
    thread_.join();
  }
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

 private:
  conc::Chan<conc::Unit> finished_{0};
  std::thread thread_;
};

}  // namespace

imapclient::NotifyOptions notifyOptions() {
  imapclient::NotifyOptions options;
  options.groups.push_back({imapclient::NotifyMailboxes::kPersonal,
                            {},
                            {"MessageNew", "MessageExpunge", "FlagChange", "MailboxName"}});
  return options;
}

Listener::Listener(config::Account account, log::Logger logger, Options options)
    : account_(std::move(account)),
      logger_(std::move(logger)),
      overflowSignal_(1),
      options_(std::move(options)) {}

Listener NewListener(config::Account account, log::Logger logger, Options options) {
  return Listener(std::move(account), std::move(logger), std::move(options));
}

Error Listener::Run(const conc::Scope& scope, conc::Chan<RemoteEvent> queue,
                    ready::ReadyGroup& group) {
  queue_ = std::move(queue);
  backoff::Backoff delay(options_.max_retry_delay, options_.retry_unit);
  bool reported_ready = false;
  while (true) {
    // An overflow left from a connection that is gone means nothing for the
    // next one, which lists every mailbox anyway.
    while (overflowSignal_.TryRecv()) {
    }
    auto conn = connectAndNotify(scope);
    if (!conn) {
      Error err = conn.error();
      if (scope.Ended()) return err;
      if (!imap::IsRetriableError(err)) {
        logger_.Error("Non-connection error, aborting listener.", {{"error", err}});
        return err;
      }
      logger_.Warn("Connect failed, retrying", {{"attempt", delay.Attempt()}, {"error", err}});
      if (!waitToRetry(scope, delay)) return err;
      continue;
    }

    if (!reported_ready) {
      group.Ready();
      reported_ready = true;
    }
    const auto established = conc::Clock::now();
    Error err = eventLoop(scope, **conn);
    // Every way out of the loop has closed the connection or seen its reader
    // end; closing again is harmless and makes sure no callback runs later.
    (*conn)->Close();
    if (scope.Ended()) return err;
    if (!imap::IsRetriableError(err)) {
      logger_.Error("Non-connection error, aborting listener.", {{"error", err}});
      return err;
    }
    logger_.Warn("Connection lost, reconnecting", {{"error", err}});
    // Only a connection that stayed up for a while counts as a success: one
    // dropped right after the set-up keeps the delay growing.
    if (conc::Clock::now() - established >= options_.stable_connection) delay.Reset();
    if (!waitToRetry(scope, delay)) return scope.Err();
  }
}

bool Listener::waitToRetry(const conc::Scope& scope, backoff::Backoff& delay) {
  if (options_.on_retry_delay) options_.on_retry_delay(delay.Delay());
  return conc::Select(conc::OnRecv(delay.Next()), conc::OnRecv(scope.Done())) == 0;
}

Result<std::shared_ptr<imap::Client>> Listener::connectAndNotify(const conc::Scope& scope) {
  auto conn = connect(scope);
  if (!conn) return conn;
  if (Error err = initConnection(scope, **conn)) return Fail(err);
  logger_.Info("NOTIFY established.");
  return conn;
}

Result<std::shared_ptr<imap::Client>> Listener::connect(const conc::Scope& scope) {
  logger_.Info("Connecting to IMAP server", {{"server", account_.Server}});
  imapclient::UnilateralDataHandler handler;
  handler.List = [this, scope](const imapclient::ListData& l) { onList(scope, l); };
  handler.Status = [this, scope](const imapclient::StatusData& s) { onStatus(scope, s); };
  handler.NotificationOverflow = [this] { onOverflow(); };
  auto conn = imap::Connect(scope, account_.Server, account_.Username, account_.Password,
                            account_.UseTLS(), std::move(handler), logger_, options_.imap);
  if (!conn) return Fail(Wrap(conn.error(), "failed to connect"));
  logger_.Info("Connected to IMAP server");
  return conn;
}

Error Listener::initConnection(const conc::Scope& scope, imap::Client& conn) {
  CloseOnCancel guard(scope, conn);
  if (auto notify = conn.InitNotify(notifyOptions()); !notify) {
    conn.Close();
    return Wrap(notify.error(), "failed to initialise NOTIFY");
  }
  if (Error err = enqueueMailboxes(scope, conn)) {
    conn.Close();
    return Wrap(err, "failed to enumerate mailboxes");
  }
  return Error();
}

Error Listener::enqueueMailboxes(const conc::Scope& scope, imap::Client& conn) {
  auto listed = conn.ListMailboxes(scope, true);
  if (!listed) return Wrap(listed.error(), "failed to list mailboxes");
  logger_.Info("Queueing mailboxes for sync", {{"count", listed->size()}});
  for (imap::ListedMailbox& m : *listed) {
    logger_.Info("Queued full sync with local rescan",
                 {{"mailbox", m.Name}, {"hasStatus", m.Status.has_value()}});
    if (Error err = conc::Send(scope, queue_, RemoteEvent{std::move(m.Name), m.Status})) {
      if (scope.Ended()) logger_.Debug("Context cancelled while enqueuing mailboxes");
      return err;
    }
  }
  return Error();
}

Error Listener::eventLoop(const conc::Scope& scope, imap::Client& conn) {
  conc::Ticker ticker(options_.keep_alive);
  logger_.Debug("Keep-alive started.");
  const conc::Chan<conc::Unit> closed = conn.Closed();
  while (true) {
    std::optional<Error> end;
    conc::Select(conc::OnRecv(ticker.C(),
                              [&](auto) {
                                logger_.Debug("Sending keep-alive NOOP.");
                                if (Error err = conn.Noop(scope)) {
                                  // A NOOP that timed out has closed the connection,
                                  // which the closed signal reports next.
                                  logger_.Warn("Keep-alive NOOP failed.", {{"error", err}});
                                } else {
                                  logger_.Debug("Keep-alive NOOP sent successfully.");
                                }
                              }),
                 conc::OnRecv(scope.Done(),
                              [&](auto) {
                                logger_.Info("NOTIFY listener stopped");
                                conn.Close();
                                end = scope.Err();
                              }),
                 conc::OnRecv(closed,
                              [&](auto) {
                                logger_.Warn("Connection closed");
                                end = Errno(ECONNRESET);
                              }),
                 conc::OnRecv(overflowSignal_, [&](auto) {
                   logger_.Warn("NOTIFY ended due to overflow, reconnecting");
                   if (Error err = initConnection(scope, conn)) {
                     end = err;
                   } else {
                     logger_.Info("NOTIFY re-established after overflow");
                   }
                 }));
    if (end) return *end;
  }
}

void Listener::onList(const conc::Scope& scope, const imapclient::ListData& list) {
  std::optional<std::string> name = NotifiedName(logger_, list.mailbox, list.wire_mailbox);
  if (!name) return;
  logger_.Info("LIST event (MailboxName)", {{"mailbox", *name}, {"attrs", list.attributes}});
  if (conc::Send(scope, queue_, RemoteEvent{*name, std::nullopt})) return;
  logger_.Debug("Queued remote event for LIST", {{"mailbox", *name}});
}

void Listener::onStatus(const conc::Scope& scope, const imapclient::StatusData& status) {
  std::optional<std::string> name = NotifiedName(logger_, status.mailbox, status.wire_mailbox);
  if (!name) return;
  logger_.Debug("STATUS event", {{"mailbox", *name},
                                 {"numMessages", OrNone(status.messages)},
                                 {"uidNext", OrNone(status.uid_next)}});
  if (conc::Send(scope, queue_, RemoteEvent{*name, std::nullopt})) return;
  logger_.Debug("Queued remote event for STATUS", {{"mailbox", *name}});
}

void Listener::onOverflow() {
  logger_.Warn("NOTIFICATIONOVERFLOW received, notifications disabled by server");
  if (!overflowSignal_.TrySend(conc::Unit{})) {
    logger_.Warn("Could not dispatch overflow event.");
  }
}

}  // namespace vellmoor::notify
