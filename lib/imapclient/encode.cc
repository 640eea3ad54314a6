/*
 * Builds the wire text of command arguments piece by piece: text is merged into the last text
 * part, each literal becomes its own part, and a string falls back from atom to quoted string to
 * literal as its bytes require. Only the first encoding failure is kept in err.
 */
#include "lib/imapclient/encode.h"

#include "lib/base/text.h"
#include "lib/imapclient/mailbox_name.h"
#include "lib/imapclient/parser.h"

namespace vellmoor::imapclient {
namespace {

// A quoted string may hold 7-bit text without CR, LF and NUL.
bool CanQuote(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // A NUL, CR, LF or any byte of 0x80 or above forces a literal instead.
    if (u == 0 || u >= 0x80 || c == '\r' || c == '\n') return false;
  }
  return true;
}

}  // namespace

bool IsAtom(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAtomChar(c)) return false;
  }
  return true;
}

bool IsFlag(std::string_view s) {
  // An empty string or a lone backslash leaves nothing, which IsAtom rejects.
  if (!s.empty() && s.front() == '\\') s.remove_prefix(1);
  return IsAtom(s);
}

EncodedCommand& EncodedCommand::Add(std::string_view text) {
  // A new text part starts only at the beginning or after a literal, so Add("A ") then Add("B")
  // give one part "A B".
  if (parts.empty() || parts.back().literal) parts.push_back({});
  parts.back().data += text;
  return *this;
}

EncodedCommand& EncodedCommand::AddString(std::string_view s) {
  if (!CanQuote(s)) return AddLiteral(s);
  std::string q = "\"";
  for (char c : s) {
    // For example, a"b is written as "a\"b".
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  return Add(q);
}

EncodedCommand& EncodedCommand::AddAString(std::string_view s) {
  if (IsAtom(s)) return Add(s);
  return AddString(s);
}

EncodedCommand& EncodedCommand::AddMailbox(std::string_view name) {
  Result<std::string> wire = EncodeMailboxName(name);
  if (!wire) {
    if (!err) err = wire.error();
    return *this;
  }
  return AddAString(*wire);
}

EncodedCommand& EncodedCommand::AddFlagList(const std::vector<std::string>& flags) {
  std::string list = "(";
  for (const std::string& f : flags) {
    if (!IsFlag(f)) {
      if (!err) err = Errorf("invalid flag {}", text::Quote(f));
      // On a bad flag nothing of the list is appended.
      return *this;
    }
    if (list.size() > 1) list += ' ';
    list += f;
  }
  list += ')';
  return Add(list);
}

EncodedCommand& EncodedCommand::AddLiteral(std::string_view data) {
  parts.push_back({true, std::string(data)});
  return *this;
}

}  // namespace vellmoor::imapclient
