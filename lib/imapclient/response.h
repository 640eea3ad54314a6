// The server's responses as values: what the parser produces and the client
// routes. Plain data; copy and read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/result.h"
#include "lib/imapclient/uidset.h"

namespace vellmoor::imapclient {

enum class StatusKind { kOk, kNo, kBad, kPreauth, kBye };

// "OK", "NO", "BAD", "PREAUTH", "BYE".
std::string_view StatusKindName(StatusKind kind);

// A response code: the bracketed part of a status response, "[APPENDUID 7 12]".
struct ResponseCode {
  // The name as the server wrote it (letter case kept).
  std::string name;
  // Everything after the name and one space, as sent; empty when none.
  std::string args;

  // Filled for the codes the client reads (the name compared without regard
  // to letter case):
  std::vector<std::string> capabilities;  // CAPABILITY, names in upper case
  std::uint32_t uid_validity = 0;         // UIDVALIDITY; APPENDUID's first number
  std::uint64_t mod_seq = 0;              // HIGHESTMODSEQ
  std::uint32_t number = 0;               // UIDNEXT, UNSEEN
  // APPENDUID's UIDs; MODIFIED's set (the messages a conditional STORE left
  // alone: UIDs for a UID STORE, sequence numbers otherwise).
  UidSet uids;

  // Whether the name is `upper` in any letter case.
  bool Is(std::string_view upper) const;
};

// OK, NO, BAD, PREAUTH or BYE with an optional code and the human text.
struct StatusResponse {
  StatusKind kind = StatusKind::kOk;
  std::optional<ResponseCode> code;
  std::string text;
};

// * CAPABILITY ...; names in upper case.
struct CapabilityData {
  std::vector<std::string> capabilities;
};

// * ENABLED ...; names in upper case.
struct EnabledData {
  std::vector<std::string> capabilities;
};

// A mailbox name as a response carries it: its text (see mailbox_name.h), or
// the failure that says why the name as sent cannot be used, which is then
// never replaced by another name.
using MailboxName = Result<std::string>;

// * STATUS <mailbox> (...); an item the server did not send is absent.
struct StatusData {
  MailboxName mailbox;
  std::string wire_mailbox;  // as sent
  std::optional<std::uint32_t> messages;
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> unseen;
  std::optional<std::uint32_t> recent;
  std::optional<std::uint64_t> highest_mod_seq;
};

// * LIST (<attributes>) <delimiter> <mailbox> [extended data].
struct ListData {
  std::vector<std::string> attributes;  // as sent, "\Noselect"
  char delimiter = 0;                   // 0 for NIL
  MailboxName mailbox;
  std::string wire_mailbox;  // as sent
  // The STATUS the server sent for this mailbox in answer to a LIST with
  // RETURN (STATUS ...); attached by the client, never by the parser.
  std::optional<StatusData> status;
};

// One body section of a FETCH: BODY[<section>]<<origin>>, BINARY[...], or
// RFC822 / RFC822.HEADER / RFC822.TEXT (`section` then holds that name).
struct FetchBody {
  std::string section;  // the text between the brackets, as sent
  std::optional<std::uint32_t> origin;
  bool nil = false;  // the server sent NIL
  std::string data;  // the bytes, exactly as sent
};

// * <seq> FETCH (...). Items the parser does not read are skipped.
struct FetchData {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  // FLAGS as sent, except that the system flags are written in their
  // standard form (\Seen, \Answered, \Flagged, \Deleted, \Draft, \Recent)
  // whatever letter case the server used.
  std::optional<std::vector<std::string>> flags;
  std::optional<std::uint64_t> mod_seq;
  std::optional<std::uint32_t> size;  // RFC822.SIZE
  std::vector<FetchBody> bodies;
};

// * VANISHED [(EARLIER)] <uid set>.
struct VanishedData {
  bool earlier = false;
  UidSet uids;
};

// * <n> EXISTS / RECENT / EXPUNGE.
struct NumberData {
  enum class Kind { kExists, kRecent, kExpunge };
  Kind kind = Kind::kExists;
  std::uint32_t number = 0;
};

// * FLAGS (...).
struct FlagsData {
  std::vector<std::string> flags;
};

// Any other untagged data (SEARCH, ESEARCH, NAMESPACE ...), not read further.
struct OtherData {
  std::string name;  // upper case
};

using UntaggedData = std::variant<std::monostate, CapabilityData, EnabledData, ListData, StatusData,
                                  FetchData, VanishedData, NumberData, FlagsData, OtherData>;

struct Response {
  enum class Type { kContinuation, kTagged, kUntagged };
  Type type = Type::kUntagged;
  // kTagged: the tag.
  std::string tag;
  // kContinuation: the text after "+ ".
  std::string text;
  // kTagged always; kUntagged for OK, NO, BAD, PREAUTH and BYE.
  std::optional<StatusResponse> status;
  // kUntagged other than status responses.
  UntaggedData data;
};

}  // namespace vellmoor::imapclient
