// Encoding of command arguments: atoms, quoted strings, literals, mailbox
// names and flag lists, so that no argument can break the command's syntax.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vellmoor::imapclient {

// A command after its tag, in pieces: text goes out as it is; each literal's
// bytes go out after its "{n}" (or "{n+}") announcement, which the client
// writes when it sends the command.
struct EncodedCommand {
  struct Part {
    bool literal = false;
    std::string data;
  };
  std::vector<Part> parts;
  // Set when an argument cannot be encoded; the command is then not sent.
  Error err;

  // Appends text as it is.
  EncodedCommand& Add(std::string_view text);
  // Appends an astring: an atom when it is one, else a quoted string when it
  // can be one, else a literal.
  EncodedCommand& AddAString(std::string_view s);
  // Appends a string that is never an atom (a quoted string or a literal).
  EncodedCommand& AddString(std::string_view s);
  // Appends a mailbox name in its wire form (see mailbox_name.h).
  EncodedCommand& AddMailbox(std::string_view name);
  // Appends "(" flags separated by spaces ")"; each must be a flag ("\Seen",
  // a keyword atom).
  EncodedCommand& AddFlagList(const std::vector<std::string>& flags);
  EncodedCommand& AddLiteral(std::string_view data);
};

// Whether `s` is a non-empty atom.
bool IsAtom(std::string_view s);
// Whether `s` is a flag ("\" then an atom, or an atom).
bool IsFlag(std::string_view s);

}  // namespace vellmoor::imapclient
