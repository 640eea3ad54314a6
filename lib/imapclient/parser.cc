// The grammar of responses: one framed response in, its value out.
#include "lib/imapclient/parser.h"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include "lib/base/text.h"
#include "lib/imapclient/mailbox_name.h"

namespace vellmoor::imapclient {

// "?" is returned only for a value outside the enumerators listed.
std::string_view StatusKindName(StatusKind kind) {
  switch (kind) {
    case StatusKind::kOk:
      return "OK";
    case StatusKind::kNo:
      return "NO";
    case StatusKind::kBad:
      return "BAD";
    case StatusKind::kPreauth:
      return "PREAUTH";
    case StatusKind::kBye:
      return "BYE";
  }
  return "?";
}

namespace {

// ASCII-only; every other byte, including bytes of 0x80 and above, is returned unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

// Bytes of 0x80 and above do not count as controls here; IsAtomChar excludes them separately.
bool IsCtl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// An astring also allows "]", which an atom does not.
bool IsAStringChar(char c) { return IsAtomChar(c) || c == ']'; }

// The standard spelling of the system flags, whatever case the server used.
std::string CanonicalFlag(std::string flag) {
  // The lookup is case-insensitive, so "\SEEN" becomes "\Seen". A keyword never matches, because
  // every entry starts with a backslash.
  static constexpr std::array<std::string_view, 6> kSystem = {
      "\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent"};
  for (std::string_view f : kSystem) {
    if (text::EqualFold(flag, f)) return std::string(f);
  }
  return flag;
}

// A cursor over one framed response. Every read checks bounds; a read that
// fails returns nothing (or false) and the first failure is kept in err().
class Cursor {
 public:
  // The cursor keeps a view of the response and a reference to the limits, so both must outlive
  // it.
  Cursor(std::string_view s, const ParserLimits& limits) : s_(s), limits_(limits) {}

  // Empty until the first failed read.
  Error err() const { return err_; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Returns '\0' at the end, so a caller that must tell a real NUL byte from the end checks AtEnd
  // too, as Expect does.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  bool AtLineEnd() const { return AtEnd() || s_[pos_] == '\r' || s_[pos_] == '\n'; }

  // Records the failure (the first one counts) and returns false.
  bool Fail(std::string_view what) {
    // Later failures are dropped, so the message always names the innermost first cause.
    if (!err_) {
      // Quotes at most the first 80 bytes of the first line. When there is no line break, npos
      // loses to 80 and substr clamps the length.
      std::string_view line = s_.substr(0, std::min<std::size_t>(s_.find_first_of("\r\n"), 80));
      err_ = Errorf("malformed response: {} at offset {} in {}", what, pos_, text::Quote(line));
    }
    return false;
  }
  // Fail for the readers that return a value.
  std::nullopt_t Nothing(std::string_view what) {
    Fail(what);
    return std::nullopt;
  }

  bool Expect(char c) {
    // The AtEnd check stops Expect('\0') from succeeding at the end of the input.
    if (Peek() != c || AtEnd()) return Fail(fmt::format("expected {}", text::Quote({&c, 1})));
    ++pos_;
    return true;
  }

  bool SP() { return Expect(' '); }

  // Spaces before the end of the line are tolerated.
  bool ExpectEnd() {
    while (Peek() == ' ') ++pos_;
    // A bare LF is accepted as well as CRLF.
    if (Peek() == '\r') ++pos_;
    if (Peek() != '\n') return Fail("expected end of line");
    ++pos_;
    // The response must be consumed completely; nothing may follow its last line.
    if (!AtEnd()) return Fail("expected end of response");
    return true;
  }

  // Stops before the line break and leaves pos_ there, so a later ExpectEnd can still consume it.
  std::string_view RestOfLine() {
    std::size_t end = s_.find_first_of("\r\n", pos_);
    if (end == std::string_view::npos) end = s_.size();
    std::string_view out = s_.substr(pos_, end - pos_);
    pos_ = end;
    return out;
  }

  template <typename Pred>
  std::optional<std::string> ReadWhile(Pred pred, std::string_view what) {
    std::size_t start = pos_;
    while (!AtEnd() && pred(s_[pos_])) ++pos_;
    // A zero-length match counts as a failure, so every successful read consumes at least one
    // byte.
    if (pos_ == start) return Nothing(fmt::format("expected {}", what));
    return std::string(s_.substr(start, pos_ - start));
  }

  std::optional<std::string> ReadAtom() { return ReadWhile(IsAtomChar, "atom"); }

  std::optional<std::uint64_t> ReadNumber64() {
    std::size_t start = pos_;
    std::uint64_t v = 0;
    while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      auto d = static_cast<std::uint64_t>(s_[pos_] - '0');
      // Checks whether v * 10 + d would exceed the maximum before computing it. For example,
      // "18446744073709551616" fails at its last digit.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        return Nothing("number too large");
      }
      v = v * 10 + d;
      ++pos_;
    }
    if (pos_ == start) return Nothing("expected number");
    return v;
  }

  std::optional<std::uint32_t> ReadNumber32() {
    std::optional<std::uint64_t> v = ReadNumber64();
    if (!v) return std::nullopt;
    // Values that fit in 64 bits but not in 32, such as 4294967296, are refused rather than
    // truncated.
    if (*v > std::numeric_limits<std::uint32_t>::max()) return Nothing("number too large");
    return static_cast<std::uint32_t>(*v);
  }

  // A backslash takes whatever byte follows it literally, not only a quote or another backslash.
  std::optional<std::string> ReadQuoted() {
    if (!Expect('"')) return std::nullopt;
    std::string out;
    while (true) {
      if (AtEnd()) return Nothing("unterminated quoted string");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\r' || c == '\n') return Nothing("line break in quoted string");
      if (c == '\\') {
        if (AtEnd() || s_[pos_] == '\r' || s_[pos_] == '\n') {
          return Nothing("unterminated quoted string");
        }
        c = s_[pos_++];
      }
      out.push_back(c);
    }
  }

  // "{n}" or "{n+}" (and "~{n}" for literal8), a line break, then n bytes.
  std::optional<std::string> ReadLiteral() {
    // The "~" of literal8 is skipped; its data is then read like any other literal.
    if (Peek() == '~') ++pos_;
    if (!Expect('{')) return std::nullopt;
    std::optional<std::uint64_t> n = ReadNumber64();
    if (!n) return std::nullopt;
    if (Peek() == '+') ++pos_;
    if (!Expect('}')) return std::nullopt;
    if (Peek() == '\r') ++pos_;
    if (!Expect('\n')) return std::nullopt;
    // The declared length is checked against the limit before any data is copied.
    if (*n > limits_.max_literal) return Nothing("literal too large");
    // pos_ never passes the end of the input, so the subtraction cannot wrap; a count larger than
    // the remaining bytes fails instead of reading past the end.
    if (*n > s_.size() - pos_) return Nothing("literal runs past the response");
    std::string out(s_.substr(pos_, static_cast<std::size_t>(*n)));
    pos_ += static_cast<std::size_t>(*n);
    return out;
  }

  std::optional<std::string> ReadString() {
    char c = Peek();
    if (c == '"') return ReadQuoted();
    if (c == '{' || c == '~') return ReadLiteral();
    return Nothing("expected string");
  }

  std::optional<std::string> ReadAString() {
    char c = Peek();
    if (c == '"' || c == '{' || c == '~') return ReadString();
    // Anything that does not start a quoted string or literal is read as atom characters plus "]".
    return ReadWhile(IsAStringChar, "astring");
  }

  // NIL (nothing inside) or a string.
  std::optional<std::optional<std::string>> ReadNString() {
    char c = Peek();
    if (c == '"' || c == '{' || c == '~') {
      std::optional<std::string> s = ReadString();
      if (!s) return std::nullopt;
      return std::optional<std::string>(std::move(*s));
    }
    std::optional<std::string> atom = ReadAtom();
    if (!atom) return std::nullopt;
    // NIL is accepted in any letter case.
    if (!text::EqualFold(*atom, "NIL")) return Nothing("expected NIL or string");
    return std::optional<std::string>();
  }

  // A flag: "\Seen", "\*", or a keyword.
  std::optional<std::string> ReadFlag() {
    std::string flag;
    if (Peek() == '\\') {
      ++pos_;
      flag = "\\";
      // "\*" is returned directly, because "*" is not an atom character and ReadAtom would refuse
      // it.
      if (Peek() == '*') {
        ++pos_;
        return std::string("\\*");
      }
    }
    std::optional<std::string> atom = ReadAtom();
    if (!atom) return std::nullopt;
    return CanonicalFlag(flag + *atom);
  }

  // "(" [flag *(SP flag)] ")"
  std::optional<std::vector<std::string>> ReadFlagList() {
    if (!Expect('(')) return std::nullopt;
    std::vector<std::string> out;
    while (true) {
      while (Peek() == ' ') ++pos_;
      if (Peek() == ')') {
        ++pos_;
        return out;
      }
      std::optional<std::string> flag = ReadFlag();
      if (!flag) return std::nullopt;
      out.push_back(std::move(*flag));
    }
  }

  // Skips one value of any shape: a list, a string, a literal, an atom or a
  // number.
  bool SkipValue(int depth) {
    char c = Peek();
    if (c == '(') {
      // The depth check bounds recursion on lists nested by the server, using the limits'
      // max_depth.
      if (depth >= limits_.max_depth) return Fail("lists nested too deeply");
      ++pos_;
      while (true) {
        // A list must close on its line. Line breaks inside it are reached only as part of a
        // literal, which ReadString consumes whole.
        if (AtLineEnd()) return Fail("unterminated list");
        if (Peek() == ')') {
          ++pos_;
          return true;
        }
        if (Peek() == ' ') {
          ++pos_;
          continue;
        }
        if (!SkipValue(depth + 1)) return false;
      }
    }
    // Strings and literals are read in full, so parentheses or line breaks inside them cannot
    // unbalance the skip.
    if (c == '"' || c == '{' || c == '~') return ReadString().has_value();
    // Any other token runs up to a space, a parenthesis, a quote, a brace or a control byte.
    // Brackets are not stop characters, so a token such as BODY[TEXT] skips as one.
    return ReadWhile(
               [](char ch) {
                 return !IsCtl(ch) && ch != ' ' && ch != '(' && ch != ')' && ch != '"' && ch != '{';
               },
               "value")
        .has_value();
  }

  // The text of a bracketed part up to its closing "]", quoted strings and
  // nested brackets and parentheses included.
  std::optional<std::string> ReadBracketed() {
    if (!Expect('[')) return std::nullopt;
    std::size_t start = pos_;
    int depth = 0;
    while (true) {
      if (AtLineEnd()) return Nothing("unterminated [");
      char c = s_[pos_];
      // Quoted strings are skipped whole, so a "]" or "(" inside quotes does not change the depth.
      if (c == '"') {
        if (!ReadQuoted()) return std::nullopt;
        continue;
      }
      // "[" and "(" share one depth count, and ")" and "]" both lower it. For example,
      // "[HEADER.FIELDS (FROM)]" rises to 1 at "(", falls back to 0 at ")", and ends at the final
      // "]".
      if (c == '[' || c == '(') {
        if (++depth > limits_.max_depth) return Nothing("brackets nested too deeply");
      } else if (c == ')') {
        --depth;
      } else if (c == ']') {
        if (depth == 0) break;
        --depth;
      }
      ++pos_;
    }
    // The brackets themselves are excluded from the result; the increment then steps past the
    // closing "]".
    std::string out(s_.substr(start, pos_ - start));
    ++pos_;
    return out;
  }

 private:
  // A view into the framed response; pos_ is an offset into it and never passes its end.
  std::string_view s_;
  const ParserLimits& limits_;
  std::size_t pos_ = 0;
  Error err_;
};

// A response code from the text between its brackets, with the typed content
// of the codes the client uses; nothing when those are malformed.
std::optional<ResponseCode> ParseCode(std::string_view inner, const ParserLimits& limits) {
  // The name is everything up to the first space and args is the rest, kept as raw text. Unknown
  // codes are returned with only these two fields filled in.
  ResponseCode code;
  std::size_t sp = inner.find(' ');
  code.name = std::string(inner.substr(0, sp));
  if (sp != std::string_view::npos) code.args = std::string(inner.substr(sp + 1));
  // The cursor reads code.args in place, so args must not change while c is in use.
  Cursor c(code.args, limits);
  auto not_space = [](char ch) { return ch != ' ' && !IsCtl(ch); };
  // Capabilities may be separated by any number of spaces, and each one is stored in upper case.
  if (code.Is("CAPABILITY")) {
    while (!c.AtEnd()) {
      if (c.Peek() == ' ') {
        c.SP();
        continue;
      }
      std::optional<std::string> cap = c.ReadWhile(not_space, "capability");
      if (!cap) return std::nullopt;
      code.capabilities.push_back(ToUpper(*cap));
    }
    return code;
  }
  auto number32 = [&](std::uint32_t& field) {
    std::optional<std::uint32_t> v = c.ReadNumber32();
    if (!v) return false;
    field = *v;
    return true;
  };
  bool ok = true;
  if (code.Is("UIDVALIDITY")) {
    // AtEnd rejects trailing text, so "UIDVALIDITY 5 x" makes the whole code malformed.
    ok = number32(code.uid_validity) && c.AtEnd();
  } else if (code.Is("HIGHESTMODSEQ")) {
    std::optional<std::uint64_t> v = c.ReadNumber64();
    ok = v && c.AtEnd();
    if (ok) code.mod_seq = *v;
  } else if (code.Is("UIDNEXT") || code.Is("UNSEEN")) {
    ok = number32(code.number) && c.AtEnd();
  } else if (code.Is("APPENDUID") || code.Is("MODIFIED")) {
    // A set of numbers that the server knows, so never one with "*".
    std::optional<std::string> set;
    // MODIFIED carries only a set, while APPENDUID has a UIDVALIDITY and a space first. The chain
    // short-circuits, so set is read only when the line below runs with ok still true.
    ok = (code.Is("MODIFIED") || (number32(code.uid_validity) && c.SP())) &&
         (set = c.ReadWhile(not_space, "UID set")) && c.AtEnd();
    std::optional<UidSet> uids = ok ? UidSet::Parse(*set) : std::nullopt;
    ok = uids && !uids->Dynamic();
    if (ok) code.uids = std::move(*uids);
  }
  // A malformed argument of a known code fails the code, and ParseRespText turns that into a
  // failure of the whole response.
  if (!ok) return std::nullopt;
  return code;
}

// [SP "[" code "]"] [SP text]
std::optional<StatusResponse> ParseRespText(Cursor& c, StatusKind kind,
                                            const ParserLimits& limits) {
  StatusResponse st;
  st.kind = kind;
  // A bare status word with nothing after it gives no code and empty text.
  if (c.AtLineEnd()) return st;
  if (!c.SP()) return std::nullopt;
  if (c.Peek() == '[') {
    std::optional<std::string> inner = c.ReadBracketed();
    if (!inner) return std::nullopt;
    // Refuses "[]" and "[ X]", which would otherwise give an empty code name.
    if (inner->empty() || inner->front() == ' ') return c.Nothing("empty response code");
    st.code = ParseCode(*inner, limits);
    if (!st.code) {
      return c.Nothing(
          fmt::format("bad arguments of response code {}", inner->substr(0, inner->find(' '))));
    }
    // Drops one space after "]", so "[READ-ONLY] done" gives the text "done", and "[READ-ONLY]"
    // alone gives an empty text.
    if (c.Peek() == ' ') c.SP();
  }
  st.text = std::string(c.RestOfLine());
  // Whatever follows the first line (a literal a confused server appended)
  // carries nothing a status response needs.
  return st;
}

// Expects its input already in upper case; the callers apply ToUpper first.
std::optional<StatusKind> StatusKindFromWord(std::string_view upper) {
  if (upper == "OK") return StatusKind::kOk;
  if (upper == "NO") return StatusKind::kNo;
  if (upper == "BAD") return StatusKind::kBad;
  if (upper == "PREAUTH") return StatusKind::kPreauth;
  if (upper == "BYE") return StatusKind::kBye;
  return std::nullopt;
}

std::optional<std::vector<std::string>> ParseCapabilities(Cursor& c) {
  std::vector<std::string> out;
  while (c.Peek() == ' ') {
    c.SP();
    // A trailing space before the line end is tolerated.
    if (c.AtLineEnd()) break;
    std::optional<std::string> cap =
        c.ReadWhile([](char ch) { return ch != ' ' && !IsCtl(ch); }, "capability");
    if (!cap) return std::nullopt;
    out.push_back(ToUpper(*cap));
  }
  if (!c.ExpectEnd()) return std::nullopt;
  return out;
}

// A mailbox name: the name as sent, whether or not it decodes; a name that
// does not decode fails that mailbox alone, not the response.
std::optional<std::string> ParseMailbox(Cursor& c) { return c.ReadAString(); }

// LIST: SP "(" attributes ")" SP delimiter SP mailbox [SP extended-data]
std::optional<ListData> ParseList(Cursor& c) {
  ListData out;
  if (!c.SP()) return std::nullopt;
  std::optional<std::vector<std::string>> attributes = c.ReadFlagList();
  if (!attributes || !c.SP()) return std::nullopt;
  out.attributes = std::move(*attributes);
  // The delimiter is either a one-character quoted string or NIL; with NIL, out.delimiter keeps
  // its default.
  if (c.Peek() == '"') {
    std::optional<std::string> delim = c.ReadQuoted();
    if (!delim) return std::nullopt;
    // Escapes are resolved first, so "\\" counts as a single backslash.
    if (delim->size() != 1) return c.Nothing("hierarchy delimiter is not one character");
    out.delimiter = (*delim)[0];
  } else {
    std::optional<std::string> nil = c.ReadAtom();
    if (!nil) return std::nullopt;
    if (!text::EqualFold(*nil, "NIL")) return c.Nothing("expected hierarchy delimiter");
  }
  if (!c.SP()) return std::nullopt;
  std::optional<std::string> mailbox = ParseMailbox(c);
  if (!mailbox) return std::nullopt;
  // A name that does not decode is stored as a failed Result in mailbox, while the raw wire form
  // is still kept, so the response as a whole still parses.
  out.mailbox = DecodeMailboxName(*mailbox);
  out.wire_mailbox = std::move(*mailbox);
  if (c.Peek() == ' ') {
    c.SP();
    // Only one extended-data value is skipped; a second value would fail at ExpectEnd below.
    if (!c.AtLineEnd() && !c.SkipValue(0)) return std::nullopt;
  }
  if (!c.ExpectEnd()) return std::nullopt;
  return out;
}

// STATUS: SP mailbox SP "(" [name SP value *(SP name SP value)] ")"
std::optional<StatusData> ParseStatus(Cursor& c) {
  StatusData out;
  if (!c.SP()) return std::nullopt;
  std::optional<std::string> mailbox = ParseMailbox(c);
  if (!mailbox || !c.SP() || !c.Expect('(')) return std::nullopt;
  out.mailbox = DecodeMailboxName(*mailbox);
  out.wire_mailbox = std::move(*mailbox);
  while (true) {
    while (c.Peek() == ' ') c.SP();
    if (c.Peek() == ')') {
      // The ")" was just peeked, so this Expect cannot fail.
      c.Expect(')');
      break;
    }
    std::optional<std::string> name = c.ReadAtom();
    if (!name || !c.SP()) return std::nullopt;
    *name = ToUpper(*name);
    bool ok = true;
    auto read32 = [&](std::optional<std::uint32_t>& field) {
      field = c.ReadNumber32();
      return field.has_value();
    };
    if (*name == "MESSAGES") {
      ok = read32(out.messages);
    } else if (*name == "UIDNEXT") {
      ok = read32(out.uid_next);
    } else if (*name == "UIDVALIDITY") {
      ok = read32(out.uid_validity);
    } else if (*name == "UNSEEN") {
      ok = read32(out.unseen);
    } else if (*name == "RECENT") {
      ok = read32(out.recent);
    } else if (*name == "HIGHESTMODSEQ") {
      out.highest_mod_seq = c.ReadNumber64();
      ok = out.highest_mod_seq.has_value();
    } else {
      // Unknown items are skipped whatever their shape, so new server attributes do not break the
      // parse.
      ok = c.SkipValue(0);
    }
    if (!ok) return std::nullopt;
  }
  if (!c.ExpectEnd()) return std::nullopt;
  return out;
}

// FETCH: SP "(" item SP value *(SP item SP value) ")"
std::optional<FetchData> ParseFetch(Cursor& c, std::uint32_t seq) {
  FetchData out;
  out.seq = seq;
  if (!c.SP() || !c.Expect('(')) return std::nullopt;
  while (true) {
    while (c.Peek() == ' ') c.SP();
    if (c.Peek() == ')') {
      c.Expect(')');
      break;
    }
    std::optional<std::string> name =
        c.ReadWhile([](char ch) { return IsAtomChar(ch) && ch != '[' && ch != '<'; }, "fetch item");
    if (!name) return std::nullopt;
    *name = ToUpper(*name);
    std::optional<std::string> section;
    std::optional<std::uint32_t> origin;
    if (c.Peek() == '[') {
      section = c.ReadBracketed();
      if (!section) return std::nullopt;
    }
    if (c.Peek() == '<') {
      if (!c.Expect('<') || !(origin = c.ReadNumber32()) || !c.Expect('>')) return std::nullopt;
    }
    if (!c.SP()) return std::nullopt;
    bool ok = true;
    if (*name == "UID") {
      out.uid = c.ReadNumber32();
      // c.Fail returns false, so a UID of 0 records an error and fails the response.
      ok = out.uid.has_value() && (*out.uid != 0 || c.Fail("UID 0"));
    } else if (*name == "FLAGS") {
      out.flags = c.ReadFlagList();
      ok = out.flags.has_value();
    } else if (*name == "MODSEQ") {
      // MODSEQ arrives wrapped in parentheses, as in "MODSEQ (12345)".
      ok = c.Expect('(') && (out.mod_seq = c.ReadNumber64()) && c.Expect(')');
    } else if (*name == "RFC822.SIZE") {
      out.size = c.ReadNumber32();
      ok = out.size.has_value();
    } else if (((*name == "BODY" || *name == "BINARY") && section) || *name == "RFC822" ||
               *name == "RFC822.HEADER" || *name == "RFC822.TEXT") {
      std::optional<std::optional<std::string>> data = c.ReadNString();
      ok = data.has_value();
      if (ok) {
        FetchBody body;
        // BODY[] gives an empty section, while the RFC822 items use their item name, such as
        // "RFC822.HEADER", as the section.
        body.section = section ? std::move(*section) : *name;
        body.origin = origin;
        // nil lets callers tell NIL from an empty string, since both leave data empty.
        body.nil = !data->has_value();
        if (*data) body.data = std::move(**data);
        out.bodies.push_back(std::move(body));
      }
    } else {
      ok = c.SkipValue(0);
    }
    if (!ok) return std::nullopt;
  }
  if (!c.ExpectEnd()) return std::nullopt;
  return out;
}

// VANISHED: SP ["(EARLIER)" SP] uid-set
std::optional<VanishedData> ParseVanished(Cursor& c) {
  VanishedData out;
  if (!c.SP()) return std::nullopt;
  if (c.Peek() == '(') {
    std::optional<std::vector<std::string>> tags = c.ReadFlagList();
    if (!tags) return std::nullopt;
    // Any tag spelled EARLIER in any case sets the flag; other tags are ignored.
    for (const std::string& t : *tags) {
      if (text::EqualFold(t, "EARLIER")) out.earlier = true;
    }
    if (!c.SP()) return std::nullopt;
  }
  // Only digits, ":" and "," are read, so a set containing "*" stops early and then fails at
  // ExpectEnd.
  std::optional<std::string> set = c.ReadWhile(
      [](char ch) { return (ch >= '0' && ch <= '9') || ch == ':' || ch == ','; }, "UID set");
  if (!set) return std::nullopt;
  std::optional<UidSet> uids = UidSet::Parse(*set);
  if (!uids) return c.Nothing("bad UID set");
  out.uids = std::move(*uids);
  if (!c.ExpectEnd()) return std::nullopt;
  return out;
}

// An untagged response carrying `data` (a status response's, or other
// data); nothing when there is none.
template <typename T>
std::optional<Response> Untagged(std::optional<T> data) {
  if (!data) return std::nullopt;
  Response r;
  r.type = Response::Type::kUntagged;
  // A status response goes to r.status and every other kind of data to r.data.
  if constexpr (std::is_same_v<T, StatusResponse>) {
    r.status = std::move(*data);
  } else {
    r.data = std::move(*data);
  }
  return r;
}

// Wraps a plain value so that callers can pass either a value or an optional one.
template <typename T>
std::optional<Response> Untagged(T data) {
  return Untagged(std::optional<T>(std::move(data)));
}

std::optional<Response> ParseUntagged(Cursor& c, const ParserLimits& limits) {
  // A leading number means message data, as in "* 3 EXISTS" or "* 12 FETCH (...)".
  if (c.Peek() >= '0' && c.Peek() <= '9') {
    std::optional<std::uint32_t> n = c.ReadNumber32();
    if (!n || !c.SP()) return std::nullopt;
    std::optional<std::string> word = c.ReadAtom();
    if (!word) return std::nullopt;
    *word = ToUpper(*word);
    if (*word == "FETCH") return Untagged(ParseFetch(c, *n));
    NumberData num;
    num.number = *n;
    if (*word == "EXISTS") {
      num.kind = NumberData::Kind::kExists;
    } else if (*word == "RECENT") {
      num.kind = NumberData::Kind::kRecent;
    } else if (*word == "EXPUNGE") {
      num.kind = NumberData::Kind::kExpunge;
    } else {
      // An unknown word after a number becomes OtherData; the number and the rest of the line are
      // not kept or checked.
      return Untagged(OtherData{*word});
    }
    // EXISTS, RECENT and EXPUNGE must have nothing after the word.
    if (!c.ExpectEnd()) return std::nullopt;
    return Untagged(num);
  }
  std::optional<std::string> word = c.ReadAtom();
  if (!word) return std::nullopt;
  *word = ToUpper(*word);
  if (std::optional<StatusKind> kind = StatusKindFromWord(*word)) {
    return Untagged(ParseRespText(c, *kind, limits));
  }
  if (*word == "CAPABILITY" || *word == "ENABLED") {
    std::optional<std::vector<std::string>> caps = ParseCapabilities(c);
    if (!caps) return std::nullopt;
    if (*word == "CAPABILITY") return Untagged(CapabilityData{std::move(*caps)});
    return Untagged(EnabledData{std::move(*caps)});
  }
  if (*word == "LIST" || *word == "LSUB") return Untagged(ParseList(c));
  if (*word == "STATUS") return Untagged(ParseStatus(c));
  if (*word == "FLAGS") {
    std::optional<std::vector<std::string>> flags;
    if (!c.SP() || !(flags = c.ReadFlagList()) || !c.ExpectEnd()) return std::nullopt;
    return Untagged(FlagsData{std::move(*flags)});
  }
  if (*word == "VANISHED") return Untagged(ParseVanished(c));
  // Unknown untagged data is kept by its upper-case word, and the rest of its line is not checked.
  return Untagged(OtherData{*word});
}

}  // namespace

// The comparison ignores letter case, so callers may pass the name in any case.
bool ResponseCode::Is(std::string_view upper) const { return text::EqualFold(name, upper); }

Result<Response> ParseResponse(std::string_view framed, const ParserLimits& limits) {
  Response out;
  Cursor c(framed, limits);
  bool ok;
  if (c.Peek() == '+') {
    c.Expect('+');
    // The single space after "+" is optional; the continuation text is the rest of the first line.
    if (c.Peek() == ' ') c.SP();
    out.type = Response::Type::kContinuation;
    out.text = std::string(c.RestOfLine());
    ok = true;
  } else if (c.Peek() == '*') {
    std::optional<Response> untagged;
    // The chain short-circuits, so untagged is read only when all three steps succeed.
    ok = c.Expect('*') && c.SP() && (untagged = ParseUntagged(c, limits));
    if (ok) out = std::move(*untagged);
  } else {
    out.type = Response::Type::kTagged;
    std::optional<std::string> tag =
        c.ReadWhile([](char ch) { return IsAStringChar(ch) && ch != '+'; }, "tag");
    std::optional<std::string> word;
    ok = tag && c.SP() && (word = c.ReadAtom());
    std::optional<StatusKind> kind = ok ? StatusKindFromWord(ToUpper(*word)) : std::nullopt;
    // A tagged reply may only be OK, NO or BAD; PREAUTH and BYE are refused here.
    if (ok && (!kind || (*kind != StatusKind::kOk && *kind != StatusKind::kNo &&
                         *kind != StatusKind::kBad))) {
      ok = c.Fail("expected OK, NO or BAD");
    }
    if (ok) {
      out.tag = std::move(*tag);
      out.status = ParseRespText(c, *kind, limits);
      ok = out.status.has_value();
    }
  }
  if (!ok) return Fail(c.err());
  return out;
}

// Excludes controls, bytes of 0x80 and above, and the atom specials. "]" is excluded but "[" and
// "<" are allowed, which is what lets ParseFetch split names at them.
bool IsAtomChar(char c) {
  if (IsCtl(c) || static_cast<unsigned char>(c) >= 0x80) return false;
  switch (c) {
    case '(':
    case ')':
    case '{':
    case ' ':
    case '%':
    case '*':
    case '"':
    case '\\':
    case ']':
      return false;
    default:
      return true;
  }
}

}  // namespace vellmoor::imapclient
