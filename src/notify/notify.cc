#include "src/notify/notify.h"

#include <cerrno>
#include <set>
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

// A status item from a listing, where 0 stands for an item not reported.
template <typename T>
std::optional<T> Reported(T v) {
  return v != 0 ? std::optional<T>(v) : std::nullopt;
}

// The status an event of a check carries: UIDVALIDITY and HIGHESTMODSEQ when
// the server sent both.
std::optional<imap::MailboxStatus> EventStatus(const imapclient::StatusData& s) {
  if (!s.uid_validity || !s.highest_mod_seq) return std::nullopt;
  return imap::MailboxStatus{*s.uid_validity, *s.highest_mod_seq};
}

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
      options_(std::move(options)),
      seen_(std::make_unique<Seen>()) {}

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
  // The set-up's commands wait for their replies without watching the
  // scope: a server that stops answering must not hold a cancelled account.
  const conc::CloseOnCancel guard(scope, [&conn] { conn.Close(); });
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
  for (RemoteEvent& event : noteListing(*std::move(listed), /*all=*/true)) {
    logger_.Info("Queued full sync with local rescan",
                 {{"mailbox", event.Mailbox}, {"hasStatus", event.Status.has_value()}});
    if (Error err = conc::Send(scope, queue_, std::move(event))) {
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
  // One-shot timers, started again when their check has ended, so that a
  // check always follows a full period without a command of the listener.
  std::optional<conc::Timer> check_timer(std::in_place, options_.check_interval);
  std::optional<conc::Timer> listing_timer(std::in_place, options_.listing_interval);
  while (true) {
    Error end;
    enum { kNone, kCheck, kListing, kSetUp } done = kNone;
    conc::Select(conc::OnRecv(check_timer->C(),
                              [&](auto) {
                                end = checkInbox(scope, conn);
                                done = kCheck;
                              }),
                 conc::OnRecv(listing_timer->C(),
                              [&](auto) {
                                end = checkMailboxes(scope, conn);
                                done = kListing;
                              }),
                 conc::OnRecv(ticker.C(),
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
                   done = kSetUp;
                 }));
    if (end) return end;
    // A listing (or a set-up, which lists) has looked at INBOX as well.
    if (done != kNone) check_timer.emplace(options_.check_interval);
    if (done == kListing || done == kSetUp) listing_timer.emplace(options_.listing_interval);
  }
}

Error Listener::checkInbox(const conc::Scope& scope, imap::Client& conn) {
  // As in the set-up, the commands do not watch the scope.
  const conc::CloseOnCancel guard(scope, [&conn] { conn.Close(); });
  // Dovecot drops INBOX's changes for good once it watches a file of INBOX's
  // that is no longer used: a change in INBOX followed by one in another
  // mailbox is never reported.
  logger_.Debug("Checking INBOX");
  auto status = conn.Status(scope, "INBOX");
  if (!status) {
    conn.Close();
    return Wrap(status.error(), "failed to check INBOX");
  }
  if (!noteStatus("INBOX", SeenStatus{status->uid_validity, status->highest_mod_seq,
                                      status->messages, status->uid_next})) {
    return Error();
  }
  const RemoteEvent event{"INBOX", EventStatus(*status)};
  if (Error err = conc::Send(scope, queue_, event)) {
    conn.Close();
    return err;
  }
  logger_.Debug("Queued remote event for changed status",
                {{"mailbox", event.Mailbox}, {"hasStatus", event.Status.has_value()}});
  return Error();
}

Error Listener::checkMailboxes(const conc::Scope& scope, imap::Client& conn) {
  const conc::CloseOnCancel guard(scope, [&conn] { conn.Close(); });
  // Set again, NOTIFY makes the server watch the mailboxes' files as they are
  // now. It is ended first: given a second NOTIFY SET on top of the first,
  // Dovecot drops the watches of the files both share and reports nothing
  // more. Ending it drops the reports the server was holding back (Dovecot
  // waits half a second before it sends one), and the listing right after
  // finds those changes: that is why it is done only before a listing.
  logger_.Debug("Setting NOTIFY again and listing mailboxes");
  for (const imapclient::NotifyOptions& options : {imapclient::NotifyOptions{}, notifyOptions()}) {
    if (auto notify = conn.InitNotify(options, log::Level::kDebug); !notify) {
      conn.Close();
      return Wrap(notify.error(), "failed to initialise NOTIFY");
    }
  }
  auto listed = conn.ListMailboxes(scope, true);
  if (!listed) {
    conn.Close();
    return Wrap(Wrap(listed.error(), "failed to list mailboxes"), "failed to enumerate mailboxes");
  }
  for (RemoteEvent& event : noteListing(*std::move(listed), /*all=*/false)) {
    const std::string mailbox = event.Mailbox;
    const bool has_status = event.Status.has_value();
    if (Error err = conc::Send(scope, queue_, std::move(event))) {
      conn.Close();
      return Wrap(err, "failed to enumerate mailboxes");
    }
    logger_.Debug("Queued remote event for changed status",
                  {{"mailbox", mailbox}, {"hasStatus", has_status}});
  }
  return Error();
}

bool Listener::noteStatus(const std::string& mailbox, const SeenStatus& status) {
  MutexLock lock(seen_->mu);
  auto [it, added] = seen_->mailboxes.try_emplace(mailbox, status);
  if (added) return true;
  SeenStatus& last = it->second;
  bool changed = false;
  auto note = [&changed](auto& seen, const auto& now) {
    if (!now) return;
    if (seen && *seen != *now) changed = true;
    seen = now;
  };
  note(last.uid_validity, status.uid_validity);
  note(last.highest_mod_seq, status.highest_mod_seq);
  note(last.messages, status.messages);
  note(last.uid_next, status.uid_next);
  return changed;
}

std::vector<RemoteEvent> Listener::noteListing(std::vector<imap::ListedMailbox> listing, bool all) {
  if (all) {
    // A new connection: nothing seen on an earlier one counts.
    MutexLock lock(seen_->mu);
    seen_->mailboxes.clear();
  }
  std::vector<RemoteEvent> events;
  std::set<std::string> listed;
  for (imap::ListedMailbox& m : listing) {
    SeenStatus status;
    if (m.Status) {
      status.uid_validity = Reported(m.Status->UIDValidity);
      status.highest_mod_seq = Reported(m.Status->HighestModSeq);
    }
    if (noteStatus(m.Name, status) || all) events.push_back({m.Name, m.Status, m.Selectable});
    listed.insert(std::move(m.Name));
  }
  // A mailbox gone from the listing is forgotten, so that one made again
  // under its name counts as new.
  MutexLock lock(seen_->mu);
  std::erase_if(seen_->mailboxes, [&](const auto& entry) { return !listed.contains(entry.first); });
  return events;
}

void Listener::onList(const conc::Scope& scope, const imapclient::ListData& list) {
  std::optional<std::string> name = NotifiedName(logger_, list.mailbox, list.wire_mailbox);
  if (!name) return;
  logger_.Info("LIST event (MailboxName)", {{"mailbox", *name}, {"attrs", list.attributes}});
  if (conc::Send(scope, queue_,
                 RemoteEvent{*name, std::nullopt, imap::Selectable(list.attributes)})) {
    return;
  }
  logger_.Debug("Queued remote event for LIST", {{"mailbox", *name}});
}

void Listener::onStatus(const conc::Scope& scope, const imapclient::StatusData& status) {
  std::optional<std::string> name = NotifiedName(logger_, status.mailbox, status.wire_mailbox);
  if (!name) return;
  logger_.Debug("STATUS event", {{"mailbox", *name},
                                 {"numMessages", OrNone(status.messages)},
                                 {"uidNext", OrNone(status.uid_next)}});
  // Queued whatever it says; noted so that the checks do not queue the same
  // change again.
  noteStatus(*name, SeenStatus{status.uid_validity, status.highest_mod_seq, status.messages,
                               status.uid_next});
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
