// The failures of the IMAP client.
//
// - StatusError: the server answered a command with NO or BAD (or greeted
//   with BYE). Carries the response code, so callers can tell, say, an
//   [UNAVAILABLE] refusal from others: As<StatusError>(err).
// - Connection failures are NetError nodes (lib/base/error.h): "read <addr>:
//   EOF", "write <addr>: broken pipe", "read <addr>: operation timed out".
//   After Close(), operations fail with a NetError around ErrConnClosed;
//   after an untagged BYE, around ErrServerBye.
//   A response that cannot be parsed ends the connection the same way, as a
//   failed read.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/imapclient/response.h"

namespace vellmoor::imapclient {

// The cause inside the NetError of operations on a closed connection.
inline const Error ErrConnClosed = Sentinel("use of closed network connection");

// The cause inside the NetError of operations on a connection that the server
// ended with an untagged BYE; the text goes on with the BYE response.
inline const Error ErrServerBye = Sentinel("the server closed the connection");

class StatusError : public ErrorNode {
 public:
  explicit StatusError(StatusResponse reply) : reply_(std::move(reply)) {}

  // "NO [ALREADYEXISTS] Mailbox exists".
  std::string Message() const override;

  StatusKind kind() const { return reply_.kind; }
  // The response code's name exactly as sent ("" when there was none).
  std::string code() const { return reply_.code ? reply_.code->name : std::string(); }
  const StatusResponse& reply() const { return reply_; }

 private:
  StatusResponse reply_;
};

}  // namespace vellmoor::imapclient
