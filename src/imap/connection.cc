// Opening and closing a connection, the NOOP probe, the stale-handle guard
// and the classification of failures.
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stop_token>

#include "lib/base/text.h"
#include "lib/conc/timer.h"
#include "lib/imapclient/errors.h"
#include "src/imap/imap.h"

namespace vellmoor::imap {
namespace {

// The capabilities the program needs, in the order they are checked.
constexpr std::array<std::string_view, 4> kRequired = {"UIDPLUS", "NOTIFY", "CONDSTORE", "QRESYNC"};

}  // namespace

Client::Client(std::unique_ptr<imapclient::Client> client, log::Logger logger, Options options)
    : client_(std::move(client)), logger_(std::move(logger)), options_(std::move(options)) {}

Result<std::shared_ptr<Client>> Connect(const conc::Scope& scope, std::string_view server,
                                        std::string_view username, std::string_view password,
                                        bool use_tls,
                                        std::optional<imapclient::UnilateralDataHandler> handler,
                                        log::Logger logger, const Options& options) {
  if (use_tls) {
    logger.Info("Connecting to IMAP server (with TLS)", {{"server", server}});
  } else {
    logger.Warn("Connecting to IMAP server (without TLS)", {{"server", server}});
  }
  imapclient::Options lib = options.library;
  lib.handler = handler ? std::move(*handler) : imapclient::UnilateralDataHandler{};
  // Checked as the data arrives, not only once the SELECT has ended.
  lib.max_vanished = options.max_vanished;
  // Until the connection is handed out, the end of the scope ends every wait
  // (the dial, the greeting, the replies to LOGIN, CAPABILITY and ENABLE): a
  // server that drops packets or never answers must not hold up a shutdown
  // for the length of the time limits, or for ever.
  const std::stop_token stop = scope.StopToken();
  Result<std::unique_ptr<imapclient::Client>> dialled =
      imapclient::Client::Dial(server, use_tls, lib, stop);
  if (!dialled) {
    if (scope.Ended()) return Fail(scope.Err());
    return Fail(Wrap(dialled.error(), "failed to connect"));
  }
  std::unique_ptr<imapclient::Client> conn = std::move(*dialled);
  // Closes the connection; the scope's failure replaces `err` once the scope
  // has ended, since then `err` is most likely the closing itself.
  auto fail = [&](Error err) {
    conn->Close();
    return Fail(scope.Ended() ? scope.Err() : std::move(err));
  };
  {
    std::stop_callback on_stop(stop, [c = conn.get()] { c->Shutdown(); });

    if (!username.empty()) {
      logger.Info("Logging in.", {{"username", username}});
      if (Error err = conn->Login(username, password).Wait()) {
        return fail(Wrap(err, "login failed"));
      }
      logger.Info("Logged in successfully.");
    } else {
      logger.Info("Skipping logging in.");
    }

    imapclient::CapabilitySet caps = conn->Capabilities();
    logger.Debug("Server capabilities", {{"capabilities", caps.names()}});
    for (std::string_view required : kRequired) {
      if (!caps.Has(required)) {
        return fail(Errorf("server does not support required capability: {}", required));
      }
    }
    logger.Info("Server capabilities verified", {{"capabilities", kRequired}});

    logger.Debug("Enabling QRESYNC");
    if (Result<std::vector<std::string>> enabled = conn->Enable({"QRESYNC"}).Wait(); !enabled) {
      return fail(Wrap(enabled.error(), "failed to enable QRESYNC"));
    }
  }
  // A stop that came while the callback was still registered has shut the
  // connection down.
  if (scope.Ended()) return fail(scope.Err());
  logger.Info("QRESYNC enabled");
  return std::make_shared<Client>(std::move(conn), std::move(logger), options);
}

void Client::Close() { client_->Close(); }

conc::Chan<conc::Unit> Client::Closed() const { return client_->Closed(); }

Error Client::Noop(const conc::Scope& scope) {
  imapclient::Command noop = client_->Noop();
  conc::Timer timer(options_.noop_timeout);
  Error result;
  conc::Select(conc::OnRecv(noop.Done(), [&](auto) { result = noop.Wait(); }),
               conc::OnRecv(scope.Done(), [&](auto) { result = scope.Err(); }),
               conc::OnRecv(timer.C(), [&](auto) {
                 Close();
                 result = Wrapf(Errno(ETIMEDOUT), "no reply to NOOP after {}",
                                log::FormatDuration(options_.noop_timeout));
               }));
  timer.Stop();
  return result;
}

std::shared_ptr<SelectedClient> Client::Selected(std::string_view mailbox,
                                                 std::chrono::nanoseconds max_age) {
  bool mod_seqs = true;
  {
    MutexLock lk(mu_);
    if (selected_ != mailbox || std::chrono::steady_clock::now() - selected_at_ >= max_age) {
      return nullptr;
    }
    mod_seqs = selected_mod_seqs_;
  }
  return std::make_shared<SelectedClient>(shared_from_this(), std::string(mailbox), mod_seqs);
}

void Client::setSelected(std::string mailbox, bool mod_seqs) {
  MutexLock lk(mu_);
  selected_ = std::move(mailbox);
  selected_at_ = std::chrono::steady_clock::now();
  selected_mod_seqs_ = mod_seqs;
}

std::string Client::selectedMailbox() const {
  MutexLock lk(mu_);
  return selected_;
}

void SelectedClient::ensureSelected() const {
  std::string selected = client_->selectedMailbox();
  if (selected == mailbox_) return;
  // A handle used after another SELECT on its connection would act on the
  // wrong mailbox: a programming error that must not go on.
  fmt::print(stderr, "stale SelectedClient: mailbox {} is selected, expected {}\n",
             text::Quote(selected), text::Quote(mailbox_));
  std::fflush(stderr);
  std::abort();
}

bool IsRetriableError(const Error& err) {
  if (!err) return false;
  if (As<NetError>(err) != nullptr) return true;
  if (Is(err, ErrEOF) || Is(err, ErrUnexpectedEOF)) return true;
  for (int code : {ECONNRESET, ECONNABORTED, EPIPE, ETIMEDOUT}) {
    if (IsErrno(err, code)) return true;
  }
  if (Is(err, conc::ErrCanceled) || Is(err, conc::ErrDeadlineExceeded)) return false;
  if (err.Message().find("use of closed network connection") != std::string::npos) return true;
  const auto* reply = As<imapclient::StatusError>(err);
  return reply != nullptr &&
         (reply->kind() == imapclient::StatusKind::kNo ||
          reply->kind() == imapclient::StatusKind::kBad) &&
         reply->code() == "UNAVAILABLE";
}

bool IsRefusal(const Error& err) { return As<imapclient::StatusError>(err) != nullptr; }

}  // namespace vellmoor::imap
