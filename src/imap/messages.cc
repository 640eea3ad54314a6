// Listing, fetching, flagging, deleting and appending messages.
#include <algorithm>
#include <set>

#include "src/imap/imap.h"

namespace vellmoor::imap {
namespace {

// Every UID of the mailbox: "1:*".
imapclient::UidSet AllUids() { return imapclient::UidSet::Range(1, imapclient::kStar); }

// Builds the failure that fetchMessages and FetchMessage return when none of a UID's results
// carried FLAGS. It uses the same outer message as a broken result stream, so callers see one kind
// of collection failure.
Error NoFlags(UID uid) {
  return Wrap(Errorf("the server sent no FLAGS for UID {}", uid), "failed to collect message data");
}

}  // namespace

// Lists every UID of the selected mailbox with its flags and nothing else: no sizes, and no
// vanished UIDs are collected.
Result<std::map<UID, Message>> SelectedClient::ListMessages(const conc::Scope& /*scope*/) {
  return fetchMessages(AllUids(), 0);
}

// Differs from ListMessages only in passing mod_seq on to fetchMessages as changed_since, so it
// covers every UID of the mailbox.
Result<std::map<UID, Message>> SelectedClient::FetchChangesSince(const conc::Scope& /*scope*/,
                                                                 std::uint64_t mod_seq) {
  return fetchMessages(AllUids(), mod_seq);
}

// The same request limited to the given UIDs. It goes through fetchSome, so an empty list or a UID
// of 0 is handled before anything is sent.
Result<std::map<UID, Message>> SelectedClient::FetchChangesSince(const conc::Scope& /*scope*/,
                                                                 std::uint64_t mod_seq,
                                                                 const std::vector<UID>& uids) {
  return fetchSome(uids, mod_seq, false);
}

// Like FetchChangesSince, but asks for each message's size as well.
Result<std::map<UID, Message>> SelectedClient::FetchSizesSince(const conc::Scope& /*scope*/,
                                                               std::uint64_t mod_seq) {
  return fetchMessages(AllUids(), mod_seq, nullptr, true);
}

Result<std::map<UID, Message>> SelectedClient::FetchSizesSince(const conc::Scope& /*scope*/,
                                                               std::uint64_t mod_seq,
                                                               const std::vector<UID>& uids) {
  return fetchSome(uids, mod_seq, true);
}

// An empty list returns an empty map without a command. A single UID of 0 fails the whole call
// before the server is asked, since UIDs start at 1.
Result<std::map<UID, Message>> SelectedClient::fetchSome(const std::vector<UID>& uids,
                                                         std::uint64_t changed_since, bool sizes) {
  ensureSelected();
  if (uids.empty()) return std::map<UID, Message>();
  imapclient::UidSet set;
  for (UID uid : uids) {
    if (uid == 0) return Fail(Wrap(ErrInvalidUID, "fetch failed"));
    set.Add(uid);
  }
  return fetchMessages(set, changed_since, nullptr, sizes);
}

// Runs three commands in order: NOOP, then STATUS, then a FETCH of all UIDs that also collects
// vanished UIDs. The result combines the mailbox state with the changed messages.
Result<SelectedClient::Changes> SelectedClient::ChangesSince(const conc::Scope& /*scope*/,
                                                             std::uint64_t mod_seq) {
  ensureSelected();
  // The server answers STATUS for the selected mailbox from the connection's
  // view of it, which NOOP brings up to date first.
  if (Error err = client_->client_->Noop().Wait()) return Fail(Wrap(err, "noop failed"));
  Result<imapclient::StatusData> status =
      client_->client_->Status(mailbox_, {"UIDVALIDITY", "HIGHESTMODSEQ", "MESSAGES"}).Wait();
  if (!status) return Fail(Wrap(status.error(), "status failed"));
  Changes out;
  // An item the server leaves out of STATUS reads as 0. For example, a server without
  // HIGHESTMODSEQ gives HighestModSeq 0.
  out.state.UIDValidity = status->uid_validity.value_or(0);
  out.state.HighestModSeq = status->highest_mod_seq.value_or(0);
  out.state.Exists = status->messages.value_or(0);
  // Taken from the connection's mod_seqs_ flag, so a caller can tell a HighestModSeq of 0 that
  // means "not supported" from a real value.
  out.state.NoModSeq = !mod_seqs_;
  // A non-null vanished pointer also sets options.vanished. VanishedUIDs is only filled when the
  // server reports a set of UIDs that can be expanded.
  auto changed = fetchMessages(AllUids(), mod_seq, &out.state.VanishedUIDs);
  if (!changed) return Fail(changed.error());
  out.changed = std::move(*changed);
  return out;
}

// The result is empty, not a failure, when the server sends no data for the UID. That is how a
// message that is gone shows up here.
Result<std::optional<Message>> SelectedClient::FetchFlags(const conc::Scope& /*scope*/, UID uid) {
  ensureSelected();
  if (uid == 0) return Fail(Wrap(ErrInvalidUID, "fetch failed"));
  // A mailbox without modification sequences refuses a FETCH of MODSEQ.
  auto fetched = fetchMessages(imapclient::UidSet::Single(uid), 0, nullptr, /*sizes=*/false,
                               /*mod_seqs=*/mod_seqs_);
  if (!fetched) return Fail(fetched.error());
  auto it = fetched->find(uid);
  if (it == fetched->end()) return std::optional<Message>();
  return std::optional<Message>(std::move(it->second));
}

Result<std::map<UID, Message>> SelectedClient::fetchMessages(const imapclient::UidSet& uids,
                                                             std::uint64_t changed_since,
                                                             std::vector<UID>* vanished, bool sizes,
                                                             bool mod_seqs) {
  ensureSelected();
  imapclient::FetchOptions options;
  options.flags = true;
  options.size = sizes;
  options.mod_seq = mod_seqs;
  options.changed_since = changed_since;
  options.vanished = vanished != nullptr;
  // Sends flags plus whatever the options ask for, then reads the results one by one below.
  imapclient::FetchCommand fetch = client_->client_->UidFetch(uids, options);
  // The data of one message may come in several results (and an unsolicited
  // flag update is one too): a UID is listed whatever its results carried,
  // with the FLAGS of the last that carried them.
  std::map<UID, Message> table;
  std::set<UID> without_flags;
  while (true) {
    Result<std::optional<imapclient::FetchData>> next = fetch.Next();
    // On a broken stream the command is still waited on, so it ends before returning. Its own
    // status is dropped in favour of the stream's error.
    if (!next) {
      fetch.Wait().Ignore();
      return Fail(Wrap(next.error(), "failed to collect message data"));
    }
    if (!*next) break;
    imapclient::FetchData& f = **next;
    UID uid = *f.uid;
    // Example for UID 7: a first result with only a size inserts the entry and marks it flagless.
    // A later result with FLAGS fills the flags and clears the mark. A flagless result that
    // arrives after FLAGS finds the entry already present and marks nothing.
    auto [entry, inserted] = table.try_emplace(uid);
    entry->second.UID = uid;
    if (f.flags) {
      entry->second.Flags = flags::Filter(*f.flags);
      without_flags.erase(uid);
    } else if (inserted) {
      without_flags.insert(uid);
    }
    // Size and ModSeq are only overwritten when a result carries them. A later flags-only update
    // therefore keeps the earlier values.
    if (f.size) entry->second.Size = f.size;
    if (f.mod_seq) entry->second.ModSeq = f.mod_seq;
  }
  if (Error err = fetch.Wait()) return Fail(Wrap(err, "fetch failed"));
  // Leaving such a UID out would read as a deletion, listing it without flags
  // as flags removed: neither is known, so the listing fails.
  if (!without_flags.empty()) return Fail(NoFlags(*without_flags.begin()));
  if (vanished != nullptr) {
    // A set with "*" names no UIDs one could delete (as at a SELECT).
    const imapclient::UidSet set = fetch.Vanished();
    if (!set.empty() && !set.Dynamic()) {
      // The expansion is capped by the client's max_vanished option, and going past it fails the
      // whole fetch. Otherwise the UIDs are returned in ascending order. An empty or "*" set
      // leaves *vanished as the caller passed it.
      Result<std::vector<UID>> uids = set.Expand(client_->options_.max_vanished);
      if (!uids) return Fail(Wrap(uids.error(), "fetch failed"));
      *vanished = std::move(*uids);
      std::sort(vanished->begin(), vanished->end());
    }
  }
  client_->logger_.Debug("Fetched messages", {{"count", table.size()}});
  return table;
}

// Fetches the whole message with peek set, so reading it does not set \Seen on the server.
Result<MessageWithBody> SelectedClient::FetchMessage(const conc::Scope& /*scope*/, UID uid) {
  ensureSelected();
  if (uid == 0) return Fail(Wrap(ErrInvalidUID, "fetch failed"));
  client_->logger_.Debug("fetching message", {{"uid", uid}});
  imapclient::FetchOptions options;
  options.flags = true;
  options.body_sections = {""};
  options.peek = true;
  imapclient::FetchCommand fetch =
      client_->client_->UidFetch(imapclient::UidSet::Single(uid), options);
  // The flags and the body may come in separate results, and flag updates
  // may come besides: the body is the first body section, the flags those of
  // the last result that carried them. Results without a body (an
  // unsolicited flag update) do not make a message.
  std::optional<flags::FlagList> fetched_flags;
  std::optional<imapclient::FetchBody> body;
  // Only the whole message is the message: a server that answers with a
  // header, a part or a slice of it (BODY[HEADER], BODY[]<0>) gives no body.
  bool other_section = false;
  while (true) {
    Result<std::optional<imapclient::FetchData>> next = fetch.Next();
    if (!next) {
      fetch.Wait().Ignore();
      return Fail(Wrap(next.error(), "failed to collect message data"));
    }
    if (!*next) break;
    imapclient::FetchData& f = **next;
    if (f.flags) fetched_flags = std::move(f.flags);
    for (imapclient::FetchBody& b : f.bodies) {
      // Only an unsliced whole-message section counts as the body, either "" or "RFC822". When
      // several arrive, the first one is kept.
      if ((b.section.empty() || b.section == "RFC822") && !b.origin) {
        if (!body) body = std::move(b);
      } else {
        other_section = true;
      }
    }
  }
  if (Error err = fetch.Wait()) return Fail(Wrap(err, "fetch failed"));
  // The message is only "not found" when no body section of any kind came back. If only a header
  // or slice came, the call goes on and returns the flags with no Body.
  if (!body && !other_section) {
    return Fail(
        WithCause(fmt::format("{}: {}", ErrMessageNotFound.Message(), uid), ErrMessageNotFound));
  }
  if (!fetched_flags) return Fail(NoFlags(uid));
  MessageWithBody message;
  message.UID = uid;
  message.Flags = flags::Filter(*fetched_flags);
  // A NIL body leaves Body at its default, the same as when only another section arrived.
  if (body && !body->nil) message.Body = std::move(body->data);
  return message;
}

// Additions are sent before removals, as two separate STOREs. If the add fails, the removal is not
// attempted. A flag in both lists is added and then removed, so it ends up absent. Two empty lists
// send nothing and succeed.
Error SelectedClient::UpdateFlags(const conc::Scope& /*scope*/, UID uid, const flags::FlagList& add,
                                  const flags::FlagList& remove) {
  ensureSelected();
  if (uid == 0) return Wrap(ErrInvalidUID, "store command failed");
  const log::Logger& logger = client_->logger_;
  logger.Debug("updating flags", {{"uid", uid}, {"add", add}, {"remove", remove}});
  if (!add.empty()) {
    logger.Debug("Adding flags", {{"uid", uid}, {"flags", add}});
    if (Error err = storeFlags(uid, true, add)) return err;
  }
  if (!remove.empty()) {
    logger.Debug("Removing flags", {{"uid", uid}, {"flags", remove}});
    if (Error err = storeFlags(uid, false, remove)) return err;
  }
  return Error();
}

// Only the command's final status matters here; any FETCH data the STORE returns is not read.
Error SelectedClient::storeFlags(UID uid, bool add, const flags::FlagList& flags) {
  imapclient::FetchCommand store = client_->client_->UidStore(
      imapclient::UidSet::Single(uid),
      add ? imapclient::StoreOp::kAdd : imapclient::StoreOp::kRemove, flags);
  if (Error err = store.Wait()) return Wrap(err, "store command failed");
  return Error();
}

// Calls MarkDeleted without a condition, so success always means \Deleted was set. The expunge
// only runs after that.
Error SelectedClient::DeleteMessage(const conc::Scope& scope, UID uid) {
  Result<bool> marked = MarkDeleted(scope, uid);
  if (!marked) return marked.error();
  return Expunge(scope, uid);
}

// With unchanged_since, the STORE is conditional. The result is false when the server's MODIFIED
// code lists this UID, and true otherwise.
Result<bool> SelectedClient::MarkDeleted(const conc::Scope& /*scope*/, UID uid,
                                         std::optional<std::uint64_t> unchanged_since) {
  ensureSelected();
  if (uid == 0) return Fail(Wrap(ErrInvalidUID, "failed to mark message as deleted"));
  const log::Logger& logger = client_->logger_;
  if (unchanged_since) {
    logger.Debug("deleting message", {{"uid", uid}, {"unchanged_since", *unchanged_since}});
  } else {
    logger.Debug("deleting message", {{"uid", uid}});
  }
  imapclient::FetchCommand store = client_->client_->UidStore(
      imapclient::UidSet::Single(uid), imapclient::StoreOp::kAdd, {std::string(flags::kDeleted)},
      /*silent=*/false, unchanged_since);
  if (Error err = store.Wait()) return Fail(Wrap(err, "failed to mark message as deleted"));
  if (unchanged_since) {
    // A conditional STORE that found the message changed is still OK; only
    // its MODIFIED code tells that \Deleted was not set.
    const std::optional<imapclient::ResponseCode> code = store.Reply().code;
    if (code && code->Is("MODIFIED") && code->uids.Contains(uid)) {
      logger.Debug("message modified since, not deleted",
                   {{"uid", uid}, {"unchanged_since", *unchanged_since}});
      return false;
    }
  }
  return true;
}

// A UID EXPUNGE of this one UID, so other messages carrying \Deleted stay in the mailbox.
Error SelectedClient::Expunge(const conc::Scope& /*scope*/, UID uid) {
  ensureSelected();
  if (uid == 0) return Wrap(ErrInvalidUID, "expunge failed");
  if (Error err = client_->client_->UidExpunge(imapclient::UidSet::Single(uid)).Wait()) {
    return Wrap(err, "expunge failed");
  }
  client_->logger_.Debug("message deleted", {{"uid", uid}});
  return Error();
}

// Wraps one message as a one-element batch. Its UID is 0 when the server did not report exactly
// one UID.
Result<UID> Client::AppendMessage(const conc::Scope& scope, std::string_view mailbox,
                                  const flags::FlagList& flags, std::string message) {
  std::vector<Appended> one;
  one.push_back({flags, std::move(message)});
  auto uids = AppendMessages(scope, mailbox, std::move(one));
  if (!uids) return Fail(uids.error());
  return uids->front();
}

// Reports whether the server advertises MULTIAPPEND, the capability that allows several messages
// in one APPEND.
bool Client::CanAppendMany() { return client_->Capabilities().Has("MULTIAPPEND"); }

// Line endings are normalized before the command starts, because each message's size is declared
// before its bytes are written. The declared size has to be the normalized length.
Result<std::vector<UID>> Client::AppendMessages(const conc::Scope& /*scope*/,
                                                std::string_view mailbox,
                                                std::vector<Appended> messages) {
  if (messages.empty()) return std::vector<UID>();
  std::size_t total = 0;
  for (Appended& m : messages) {
    const std::size_t original_size = m.Message.size();
    m.Message = NormalizeCRLF(std::move(m.Message));
    if (m.Message.size() != original_size) {
      logger_.Warn("Normalized line endings", {{"mailbox", mailbox},
                                               {"original_size", original_size},
                                               {"normalized_size", m.Message.size()}});
    }
    total += m.Message.size();
  }
  logger_.Debug("appending messages",
                {{"mailbox", mailbox}, {"count", messages.size()}, {"size", total}});
  // The command opens with the first message's flags and size. Each later message is announced
  // with Next before it is written.
  imapclient::AppendCommand append =
      client_->Append(mailbox, messages.front().Flags, messages.front().Message.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Error err = i == 0 ? Error()
                       : append.Next(messages[i].Flags, messages[i].Message.size());
    if (!err) err = append.Write(messages[i].Message);
    // On any write failure the command is closed, with its result ignored, and the write error is
    // returned.
    if (err) {
      append.Close().Ignore();
      return Fail(Wrap(err, "failed to write message"));
    }
    // Swapping with an empty string releases the message's memory as soon as it has been sent.
    std::string().swap(messages[i].Message);  // sent: no need to hold it
  }
  if (Error err = append.Close()) return Fail(Wrap(err, "failed to finalise message append"));
  Result<imapclient::AppendData> data = append.Wait();
  if (!data) return Fail(Wrap(data.error(), "append failed"));
  std::vector<UID> uids(messages.size(), 0);
  // UIDs are only copied when there is exactly one per message. For example, three messages with
  // three reported UIDs get them in order, while a reply with no UIDs gives {0,0,0}.
  if (data->uids.size() == messages.size()) uids.assign(data->uids.begin(), data->uids.end());
  logger_.Debug("messages appended", {{"uids", uids}, {"uidvalidity", data->uid_validity}});
  return uids;
}

// The first pass counts bare LFs. With none, the input is returned as it came. Otherwise each bare
// LF gets a CR in front of it, so "a\nb\r\n" becomes "a\r\nb\r\n" (bare = 1). A lone CR is left
// alone.
std::string NormalizeCRLF(std::string data) {
  std::size_t bare = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) ++bare;
  }
  if (bare == 0) return data;
  std::string out;
  // The output has exactly one extra byte per bare LF, so reserving that size avoids reallocation.
  out.reserve(data.size() + bare);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) out.push_back('\r');
    out.push_back(data[i]);
  }
  return out;
}

}  // namespace vellmoor::imap
