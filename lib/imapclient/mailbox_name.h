// Mailbox names on the wire: the modified UTF-7 of the protocol, and INBOX.
//
// Names are text (UTF-8) for callers. On the wire every name other than INBOX
// is written in modified UTF-7: printable ASCII other than "&" stands for
// itself, "&" is "&-", and any other run of characters is "&", the UTF-16
// of the run in base64 with "," for "/" and no padding, then "-". INBOX is
// case-insensitive and always reads and writes as "INBOX".
//
// Only the one canonical form decodes: printable ASCII encoded in base64, two
// base64 runs in a row, leftover bits that are not zero, and the like are
// refused, so that a decoded name encodes back to exactly the wire form it
// came from and so names the same mailbox on the server. No name may hold a
// control character (U+0000 to U+001F, U+007F to U+009F), either way.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace vellmoor::imapclient {

// Encodes UTF-8 text as modified UTF-7. Fails when `text` is not valid UTF-8
// or holds a control character.
[[nodiscard]] Result<std::string> EncodeModifiedUTF7(std::string_view text);

// Decodes modified UTF-7 into UTF-8. Fails, saying why, when `wire` is not
// in the canonical form (see above) or decodes to a control character.
[[nodiscard]] Result<std::string> DecodeModifiedUTF7(std::string_view wire);

// The wire form of a mailbox name: "INBOX" for INBOX in any letter case, else
// its modified UTF-7. Failures as for EncodeModifiedUTF7.
[[nodiscard]] Result<std::string> EncodeMailboxName(std::string_view name);

// The text of a mailbox name read from the wire: "INBOX" for INBOX in any
// letter case, else the decoded name. Failures as for DecodeModifiedUTF7: the
// name cannot be used for that mailbox (never another name in its place).
[[nodiscard]] Result<std::string> DecodeMailboxName(std::string_view wire);

}  // namespace vellmoor::imapclient
