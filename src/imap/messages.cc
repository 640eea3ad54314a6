// Listing, fetching, flagging, deleting and appending messages.
#include "src/imap/imap.h"

namespace vellmoor::imap {
namespace {

// Every UID of the mailbox: "1:*".
imapclient::UidSet AllUids() { return imapclient::UidSet::Range(1, imapclient::kStar); }

}  // namespace

Result<std::map<UID, Message>> SelectedClient::ListMessages(const conc::Scope& /*scope*/) {
  return fetchMessages(0);
}

Result<std::map<UID, Message>> SelectedClient::FetchChangesSince(const conc::Scope& /*scope*/,
                                                                 std::uint64_t mod_seq) {
  return fetchMessages(mod_seq);
}

Result<std::map<UID, Message>> SelectedClient::fetchMessages(std::uint64_t changed_since) {
  ensureSelected();
  imapclient::FetchOptions options;
  options.flags = true;
  options.changed_since = changed_since;
  imapclient::FetchCommand fetch = client_->client_->UidFetch(AllUids(), options);
  std::map<UID, Message> table;
  while (true) {
    Result<std::optional<imapclient::FetchData>> f = fetch.Next();
    if (!f) {
      fetch.Wait().Ignore();
      return Fail(Wrap(f.error(), "failed to collect message data"));
    }
    if (!*f) break;
    // The library hands this command only results that carry a UID and FLAGS.
    UID uid = *(*f)->uid;
    table[uid] = Message{uid, flags::Filter((*f)->flags.value_or(flags::FlagList{}))};
  }
  if (Error err = fetch.Wait()) return Fail(Wrap(err, "fetch failed"));
  client_->logger_.Debug("Fetched messages", {{"count", table.size()}});
  return table;
}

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
  Result<std::optional<imapclient::FetchData>> next = fetch.Next();
  if (!next) {
    fetch.Wait().Ignore();
    return Fail(Wrap(next.error(), "failed to collect message data"));
  }
  if (!*next) {
    if (Error err = fetch.Wait()) return Fail(Wrap(err, "fetch failed"));
    return Fail(
        WithCause(fmt::format("{}: {}", ErrMessageNotFound.Message(), uid), ErrMessageNotFound));
  }
  imapclient::FetchData& f = **next;
  MessageWithBody message;
  message.UID = *f.uid;
  message.Flags = flags::Filter(f.flags.value_or(flags::FlagList{}));
  if (!f.bodies.empty() && !f.bodies.front().nil) message.Body = std::move(f.bodies.front().data);
  if (Error err = fetch.Wait()) return Fail(Wrap(err, "fetch failed"));
  return message;
}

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

Error SelectedClient::storeFlags(UID uid, bool add, const flags::FlagList& flags) {
  imapclient::FetchCommand store = client_->client_->UidStore(
      imapclient::UidSet::Single(uid),
      add ? imapclient::StoreOp::kAdd : imapclient::StoreOp::kRemove, flags);
  if (Error err = store.Wait()) return Wrap(err, "store command failed");
  return Error();
}

Error SelectedClient::DeleteMessage(const conc::Scope& /*scope*/, UID uid) {
  ensureSelected();
  if (uid == 0) return Wrap(ErrInvalidUID, "failed to mark message as deleted");
  const log::Logger& logger = client_->logger_;
  logger.Debug("deleting message", {{"uid", uid}});
  imapclient::FetchCommand store = client_->client_->UidStore(
      imapclient::UidSet::Single(uid), imapclient::StoreOp::kAdd, {std::string(flags::kDeleted)});
  if (Error err = store.Wait()) return Wrap(err, "failed to mark message as deleted");
  if (Error err = client_->client_->UidExpunge(imapclient::UidSet::Single(uid)).Wait()) {
    return Wrap(err, "expunge failed");
  }
  logger.Debug("message deleted", {{"uid", uid}});
  return Error();
}

Result<UID> Client::AppendMessage(const conc::Scope& /*scope*/, std::string_view mailbox,
                                  const flags::FlagList& flags, std::string message) {
  logger_.Debug("appending message", {{"mailbox", mailbox}, {"size", message.size()}});
  std::size_t original_size = message.size();
  message = NormalizeCRLF(std::move(message));
  if (message.size() != original_size) {
    logger_.Warn("Normalized line endings", {{"mailbox", mailbox},
                                             {"original_size", original_size},
                                             {"normalized_size", message.size()}});
  }
  imapclient::AppendCommand append = client_->Append(mailbox, flags, message.size());
  if (Error err = append.Write(message)) {
    append.Close().Ignore();
    return Fail(Wrap(err, "failed to write message"));
  }
  if (Error err = append.Close()) return Fail(Wrap(err, "failed to finalise message append"));
  Result<imapclient::AppendData> data = append.Wait();
  if (!data) return Fail(Wrap(data.error(), "append failed"));
  logger_.Debug("message appended", {{"uid", data->uid}, {"uidvalidity", data->uid_validity}});
  return data->uid;
}

std::string NormalizeCRLF(std::string data) {
  std::size_t bare = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) ++bare;
  }
  if (bare == 0) return data;
  std::string out;
  out.reserve(data.size() + bare);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) out.push_back('\r');
    out.push_back(data[i]);
  }
  return out;
}

}  // namespace vellmoor::imap
