// Feeds arbitrary bytes to the IMAP response parser, split into pieces of a
// size taken from the first byte, and reads every field of what it returns.
// Checks three invariants: a failed parser stays failed, a mailbox name that
// decodes from modified UTF-7 encodes back to exactly the wire form it came
// from, and the UID sets it reads are valid.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/imapclient/mailbox_name.h"
#include "lib/imapclient/parser.h"

namespace {

using namespace vellmoor::imapclient;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckName(std::string_view wire) {
  vellmoor::Result<std::string> decoded = DecodeModifiedUTF7(wire);
  if (!decoded) return;
  vellmoor::Result<std::string> encoded = EncodeModifiedUTF7(*decoded);
  Check(encoded.has_value() && *encoded == wire);
}

// A name read from a response: its text is what the wire form decodes to.
void CheckName(const MailboxName& name, std::string_view wire) {
  CheckName(wire);
  vellmoor::Result<std::string> decoded = DecodeMailboxName(wire);
  Check(decoded.has_value() == name.has_value());
  if (name) Check(*decoded == *name);
}

void Touch(const Response& r) {
  std::size_t sink = r.tag.size() + r.text.size();
  if (r.status && r.status->code) {
    const ResponseCode& c = *r.status->code;
    sink += c.name.size() + c.args.size() + c.uids.String().size();
    Check(c.uids.Valid());
  }
  if (const auto* f = std::get_if<FetchData>(&r.data)) {
    for (const FetchBody& b : f->bodies) sink += b.data.size() + b.section.size();
    if (f->flags) sink += f->flags->size();
  } else if (const auto* l = std::get_if<ListData>(&r.data)) {
    CheckName(l->mailbox, l->wire_mailbox);
    sink += l->attributes.size();
  } else if (const auto* s = std::get_if<StatusData>(&r.data)) {
    CheckName(s->mailbox, s->wire_mailbox);
  } else if (const auto* v = std::get_if<VanishedData>(&r.data)) {
    Check(v->uids.Valid());
    if (auto uids = v->uids.Expand(4096)) sink += uids->size();
    if (!v->uids.Dynamic()) Check(UidSet::Parse(v->uids.String()).has_value());
  }
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ParserLimits limits;
  limits.max_line = 4096;
  limits.max_literal = 1 << 16;
  limits.max_response = 1 << 18;
  limits.max_depth = 32;
  ResponseParser parser(limits);
  std::size_t chunk = data[0] % 16 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool failed = false;
  while (!input.empty() && !failed) {
    std::string_view piece = input.substr(0, chunk);
    input.remove_prefix(piece.size());
    parser.Feed(piece);
    while (true) {
      vellmoor::Result<std::optional<Response>> r = parser.Next();
      if (!r) {
        Check(static_cast<bool>(r.error()));
        failed = true;
        break;
      }
      if (!*r) break;
      Touch(**r);
    }
  }
  if (failed) Check(!parser.Next().has_value());
  // Mailbox-name decoding of the raw input, too.
  CheckName(
      std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 256)));
  return 0;
}
