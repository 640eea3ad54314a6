// Selecting, listing, asking the status of and creating mailboxes, and
// setting up NOTIFY.
#include <algorithm>

#include "lib/base/text.h"
#include "src/imap/imap.h"

namespace vellmoor::imap {
// True when no attribute is \Noselect or \NonExistent, compared case-insensitively, so an empty
// list counts as selectable; for example {"\HasNoChildren"} gives true and {"\NOSELECT"} gives
// false.
bool Selectable(const std::vector<std::string>& attributes) {
  return std::ranges::none_of(attributes, [](const std::string& a) {
    return text::EqualFold(a, "\\Noselect") || text::EqualFold(a, "\\NonExistent");
  });
}

// The scope is not watched: the wait ends only with the server's reply or the connection's end.
// The reply's UIDVALIDITY and VANISHED data are checked, and the connection's selected mailbox is
// recorded before any handle is made.
Result<SelectedMailbox> Client::SelectMailbox(const conc::Scope& /*scope*/,
                                              std::string_view mailbox,
                                              std::optional<QResyncParams> qresync) {
  logger_.Debug("Selecting mailbox", {{"mailbox", mailbox}});
  imapclient::SelectOptions options;
  if (qresync) {
    logger_.Debug("Using QRESYNC", {{"uidvalidity", qresync->uid_validity},
                                    {"modseq", qresync->mod_seq},
                                    {"maibox", mailbox}});
    options.qresync = *qresync;
  } else {
    logger_.Debug("No MODSEQ, not using QRESYNC. Select will return all messages.",
                  {{"mailbox", mailbox}});
    // With CONDSTORE the reply reports HIGHESTMODSEQ or NOMODSEQ, which fill
    // SelectResult::HighestModSeq and NoModSeq.
    options.condstore = true;
  }
  Result<imapclient::SelectData> data = client_->Select(mailbox, options).Wait();
  // Every SELECT must report it: without it the UIDs say nothing from one
  // session to the next, and a mailbox renumbered meanwhile would pass as the
  // same one.
  if (data && data->uid_validity == 0) data = Fail(NewError("the server reported no UIDVALIDITY"));
  // Starts as an empty list, so a reply without VANISHED data, or with a Dynamic set, succeeds
  // with no vanished UIDs.
  Result<std::vector<UID>> vanished = std::vector<UID>();
  if (data && !data->vanished.empty() && !data->vanished.Dynamic()) {
    // A set too large to hold fails the SELECT rather than losing deletions.
    vanished = data->vanished.Expand(options_.max_vanished);
    if (vanished) logger_.Debug("received VANISHED UIDs", {{"count", vanished->size()}});
  }
  // Either failure records no selected mailbox, so ensureSelected stops the program for any
  // earlier handle on this connection. The reply's failure is reported when there is one, else the
  // expansion's.
  if (!data || !vanished) {
    setSelected("");
    return Fail(
        Wrapf(data ? vanished.error() : data.error(), "failed to select mailbox {}", mailbox));
  }
  // Recorded before the handle is made, so the handle's ensureSelected check passes. A NOMODSEQ
  // answer makes the handle's ModSeqs() false.
  setSelected(std::string(mailbox), !data->no_mod_seq);
  SelectResult result{data->uid_validity, data->highest_mod_seq, data->no_mod_seq,
                      *std::move(vanished), data->exists};
  logger_.Debug("Mailbox selected", {{"mailbox", mailbox},
                                     {"uidvalidity", result.UIDValidity},
                                     {"highestmodseq", result.HighestModSeq}});
  return SelectedMailbox{
      std::make_shared<SelectedClient>(shared_from_this(), std::string(mailbox), !data->no_mod_seq),
      std::move(result)};
}

Result<std::vector<ListedMailbox>> Client::ListMailboxes(const conc::Scope& /*scope*/,
                                                         bool with_status) {
  imapclient::ListOptions options;
  if (with_status) {
    // Without LIST-STATUS no status items are asked for, so every entry keeps Status empty.
    if (client_->Capabilities().Has("LIST-STATUS")) {
      options.status_items = {"UIDVALIDITY", "HIGHESTMODSEQ"};
    } else {
      logger_.Debug("Server does not support LIST-STATUS, listing without status");
    }
  }
  Result<std::vector<imapclient::ListData>> lists = client_->List("", "*", options).Wait();
  if (!lists) return Fail(Wrap(lists.error(), "list failed"));
  std::vector<ListedMailbox> out;
  out.reserve(lists->size());
  for (imapclient::ListData& l : *lists) {
    // A name that failed to decode is logged by its wire form and skipped; the rest of the listing
    // is still returned.
    if (!l.mailbox) {
      // Any other name would be another mailbox: this one is left out, the
      // others go on.
      logger_.Warn("Skipping mailbox whose name cannot be decoded",
                   {{"mailbox", l.wire_mailbox}, {"error", l.mailbox.error()}});
      continue;
    }
    ListedMailbox m{*std::move(l.mailbox), std::nullopt, Selectable(l.attributes)};
    if (l.status) {
      // An item the server left out becomes 0, matching MailboxStatus's rule for values not
      // reported.
      m.Status =
          MailboxStatus{l.status->uid_validity.value_or(0), l.status->highest_mod_seq.value_or(0)};
    }
    out.push_back(std::move(m));
  }
  logger_.Debug("Discovered mailboxes", {{"count", out.size()}});
  return out;
}

Result<imapclient::StatusData> Client::Status(const conc::Scope& /*scope*/,
                                              std::string_view mailbox) {
  // STATUS leaves the selected mailbox unchanged, so existing handles stay valid.
  Result<imapclient::StatusData> status =
      client_->Status(mailbox, {"UIDVALIDITY", "HIGHESTMODSEQ", "MESSAGES", "UIDNEXT"}).Wait();
  if (!status) return Fail(Wrap(status.error(), "status failed"));
  return status;
}

Error Client::CreateMailbox(const conc::Scope& /*scope*/, std::string_view mailbox) {
  logger_.Debug("Creating mailbox", {{"mailbox", mailbox}});
  if (Error err = client_->Create(mailbox).Wait()) {
    return Wrap(err, "failed to create mailbox");
  }
  logger_.Info("Mailbox created", {{"mailbox", mailbox}});
  return Error();
}

Result<imapclient::Command> Client::InitNotify(const imapclient::NotifyOptions& options,
                                               log::Level level) {
  logger_.Debug("initializing NOTIFY", {{"items", options.groups.size()}});
  imapclient::Command cmd = client_->Notify(options);
  if (Error err = cmd.Wait()) {
    // Sent() separates a request that was never encoded or written from one the server refused or
    // that the connection lost.
    if (!cmd.Sent()) return Fail(Wrap(err, "failed to start NOTIFY"));
    return Fail(Wrap(err, "NOTIFY command failed"));
  }
  // An options value with no groups was sent as NOTIFY NONE, so success means notifications are
  // now off.
  logger_.Log(level, options.groups.empty() ? "NOTIFY disabled" : "NOTIFY enabled");
  return cmd;
}

}  // namespace vellmoor::imap
