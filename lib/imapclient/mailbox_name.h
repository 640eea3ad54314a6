// Mailbox names on the wire: the modified UTF-7 of the protocol, and INBOX.
//
// Names are text (UTF-8) for callers. On the wire every name other than INBOX
// is written in modified UTF-7: printable ASCII other than "&" stands for
// itself, "&" is "&-", and any other run of characters is "&", the UTF-16
// of the run in base64 with "," for "/" and no padding, then "-". INBOX is
// case-insensitive and always reads and writes as "INBOX".
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace vellmoor::imapclient {

// Encodes UTF-8 text as modified UTF-7. Fails when `text` is not valid UTF-8.
[[nodiscard]] Result<std::string> EncodeModifiedUTF7(std::string_view text);

// Decodes modified UTF-7 into UTF-8. Fails when `wire` is not well-formed
// (a raw byte outside printable ASCII, an unterminated shift, bad base64, a
// lone surrogate, leftover bits that are not zero padding).
[[nodiscard]] Result<std::string> DecodeModifiedUTF7(std::string_view wire);

// The wire form of a mailbox name: "INBOX" for INBOX in any letter case, else
// its modified UTF-7. Fails when `name` is not valid UTF-8.
[[nodiscard]] Result<std::string> EncodeMailboxName(std::string_view name);

// The text of a mailbox name read from the wire: "INBOX" for INBOX in any
// letter case; the decoded name; or, when the name is not well-formed modified
// UTF-7, the name exactly as the server sent it.
std::string DecodeMailboxName(std::string_view wire);

}  // namespace vellmoor::imapclient
