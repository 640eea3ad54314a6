// The grammar of responses: one framed response in, its value out.
#include "lib/imapclient/parser.h"

#include <algorithm>
#include <array>
#include <limits>

#include "lib/base/text.h"
#include "lib/imapclient/mailbox_name.h"

namespace vellmoor::imapclient {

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

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool IsCtl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool IsAStringChar(char c) { return IsAtomChar(c) || c == ']'; }

// The standard spelling of the system flags, whatever case the server used.
std::string CanonicalFlag(std::string flag) {
  static constexpr std::array<std::string_view, 6> kSystem = {
      "\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent"};
  for (std::string_view f : kSystem) {
    if (EqualFold(flag, f)) return std::string(f);
  }
  return flag;
}

// A cursor over one framed response. Every read checks bounds; the first
// failure is kept in `err`.
class Cursor {
 public:
  Cursor(std::string_view s, const ParserLimits& limits) : s_(s), limits_(limits) {}

  Error err() const { return err_; }
  std::size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  bool AtLineEnd() const { return AtEnd() || s_[pos_] == '\r' || s_[pos_] == '\n'; }

  bool Fail(std::string_view what) {
    if (!err_) {
      std::string_view line = s_.substr(0, std::min<std::size_t>(s_.find_first_of("\r\n"), 80));
      err_ = Errorf("malformed response: {} at offset {} in {}", what, pos_, text::Quote(line));
    }
    return false;
  }

  bool Expect(char c) {
    if (Peek() != c || AtEnd()) return Fail(fmt::format("expected {}", text::Quote({&c, 1})));
    ++pos_;
    return true;
  }

  bool SP() { return Expect(' '); }

  // Spaces before the end of the line are tolerated.
  bool ExpectEnd() {
    while (Peek() == ' ') ++pos_;
    if (Peek() == '\r') ++pos_;
    if (Peek() != '\n') return Fail("expected end of line");
    ++pos_;
    if (!AtEnd()) return Fail("expected end of response");
    return true;
  }

  std::string_view RestOfLine() {
    std::size_t end = s_.find_first_of("\r\n", pos_);
    if (end == std::string_view::npos) end = s_.size();
    std::string_view out = s_.substr(pos_, end - pos_);
    pos_ = end;
    return out;
  }

  template <typename Pred>
  bool ReadWhile(Pred pred, std::string_view what, std::string* out) {
    std::size_t start = pos_;
    while (!AtEnd() && pred(s_[pos_])) ++pos_;
    if (pos_ == start) return Fail(fmt::format("expected {}", what));
    out->assign(s_.substr(start, pos_ - start));
    return true;
  }

  bool ReadAtom(std::string* out) { return ReadWhile(IsAtomChar, "atom", out); }

  bool ReadNumber64(std::uint64_t* out) {
    std::size_t start = pos_;
    std::uint64_t v = 0;
    while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      auto d = static_cast<std::uint64_t>(s_[pos_] - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return Fail("number too large");
      v = v * 10 + d;
      ++pos_;
    }
    if (pos_ == start) return Fail("expected number");
    *out = v;
    return true;
  }

  bool ReadNumber32(std::uint32_t* out) {
    std::uint64_t v = 0;
    if (!ReadNumber64(&v)) return false;
    if (v > std::numeric_limits<std::uint32_t>::max()) return Fail("number too large");
    *out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool ReadQuoted(std::string* out) {
    if (!Expect('"')) return false;
    out->clear();
    while (true) {
      if (AtEnd()) return Fail("unterminated quoted string");
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c == '\r' || c == '\n') return Fail("line break in quoted string");
      if (c == '\\') {
        if (AtEnd() || s_[pos_] == '\r' || s_[pos_] == '\n') {
          return Fail("unterminated quoted string");
        }
        c = s_[pos_++];
      }
      out->push_back(c);
    }
  }

  // "{n}" or "{n+}" (and "~{n}" for literal8), a line break, then n bytes.
  bool ReadLiteral(std::string* out) {
    if (Peek() == '~') ++pos_;
    if (!Expect('{')) return false;
    std::uint64_t n = 0;
    if (!ReadNumber64(&n)) return false;
    if (Peek() == '+') ++pos_;
    if (!Expect('}')) return false;
    if (Peek() == '\r') ++pos_;
    if (!Expect('\n')) return false;
    if (n > limits_.max_literal) return Fail("literal too large");
    if (n > s_.size() - pos_) return Fail("literal runs past the response");
    out->assign(s_.substr(pos_, static_cast<std::size_t>(n)));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  bool ReadString(std::string* out) {
    char c = Peek();
    if (c == '"') return ReadQuoted(out);
    if (c == '{' || c == '~') return ReadLiteral(out);
    return Fail("expected string");
  }

  bool ReadAString(std::string* out) {
    char c = Peek();
    if (c == '"' || c == '{' || c == '~') return ReadString(out);
    return ReadWhile(IsAStringChar, "astring", out);
  }

  // NIL or a string; `*nil` says which.
  bool ReadNString(std::string* out, bool* nil) {
    char c = Peek();
    if (c == '"' || c == '{' || c == '~') {
      *nil = false;
      return ReadString(out);
    }
    std::string atom;
    if (!ReadAtom(&atom)) return false;
    if (!EqualFold(atom, "NIL")) return Fail("expected NIL or string");
    *nil = true;
    out->clear();
    return true;
  }

  // A flag: "\Seen", "\*", or a keyword.
  bool ReadFlag(std::string* out) {
    std::string flag;
    if (Peek() == '\\') {
      ++pos_;
      flag = "\\";
      if (Peek() == '*') {
        ++pos_;
        *out = "\\*";
        return true;
      }
    }
    std::string atom;
    if (!ReadAtom(&atom)) return false;
    *out = CanonicalFlag(flag + atom);
    return true;
  }

  // "(" [flag *(SP flag)] ")"
  bool ReadFlagList(std::vector<std::string>* out) {
    if (!Expect('(')) return false;
    out->clear();
    while (true) {
      while (Peek() == ' ') ++pos_;
      if (Peek() == ')') {
        ++pos_;
        return true;
      }
      std::string flag;
      if (!ReadFlag(&flag)) return false;
      out->push_back(std::move(flag));
    }
  }

  // Skips one value of any shape: a list, a string, a literal, an atom or a
  // number.
  bool SkipValue(int depth) {
    char c = Peek();
    if (c == '(') {
      if (depth >= limits_.max_depth) return Fail("lists nested too deeply");
      ++pos_;
      while (true) {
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
    std::string ignored;
    if (c == '"' || c == '{' || c == '~') return ReadString(&ignored);
    return ReadWhile(
        [](char ch) {
          return !IsCtl(ch) && ch != ' ' && ch != '(' && ch != ')' && ch != '"' && ch != '{';
        },
        "value", &ignored);
  }

  // The text of a bracketed part up to its closing "]", quoted strings and
  // nested brackets and parentheses included.
  bool ReadBracketed(std::string* out) {
    if (!Expect('[')) return false;
    std::size_t start = pos_;
    int depth = 0;
    while (true) {
      if (AtLineEnd()) return Fail("unterminated [");
      char c = s_[pos_];
      if (c == '"') {
        std::string ignored;
        if (!ReadQuoted(&ignored)) return false;
        continue;
      }
      if (c == '[' || c == '(') {
        if (++depth > limits_.max_depth) return Fail("brackets nested too deeply");
      } else if (c == ')') {
        --depth;
      } else if (c == ']') {
        if (depth == 0) break;
        --depth;
      }
      ++pos_;
    }
    out->assign(s_.substr(start, pos_ - start));
    ++pos_;
    return true;
  }

 private:
  std::string_view s_;
  const ParserLimits& limits_;
  std::size_t pos_ = 0;
  Error err_;
};

// Reads the typed content of the codes the client uses.
bool ParseCodeArgs(ResponseCode* code, const ParserLimits& limits) {
  Cursor c(code->args, limits);
  auto end = [&] { return c.AtEnd(); };
  if (code->Is("CAPABILITY")) {
    while (!end()) {
      if (c.Peek() == ' ') {
        c.SP();
        continue;
      }
      std::string cap;
      if (!c.ReadWhile([](char ch) { return ch != ' ' && !IsCtl(ch); }, "capability", &cap)) {
        return false;
      }
      code->capabilities.push_back(ToUpper(cap));
    }
    return true;
  }
  if (code->Is("UIDVALIDITY")) return c.ReadNumber32(&code->uid_validity) && end();
  if (code->Is("HIGHESTMODSEQ")) return c.ReadNumber64(&code->mod_seq) && end();
  if (code->Is("UIDNEXT") || code->Is("UNSEEN")) return c.ReadNumber32(&code->number) && end();
  if (code->Is("APPENDUID")) {
    std::string set;
    if (!c.ReadNumber32(&code->uid_validity) || !c.SP() ||
        !c.ReadWhile([](char ch) { return ch != ' ' && !IsCtl(ch); }, "UID set", &set) || !end()) {
      return false;
    }
    return UidSet::Parse(set, &code->uids) && !code->uids.Dynamic();
  }
  return true;
}

// [SP "[" code "]"] [SP text]
bool ParseRespText(Cursor& c, StatusResponse* st, const ParserLimits& limits) {
  if (c.AtLineEnd()) return true;
  if (!c.SP()) return false;
  if (c.Peek() == '[') {
    std::string inner;
    if (!c.ReadBracketed(&inner)) return false;
    ResponseCode code;
    std::size_t sp = inner.find(' ');
    code.name = inner.substr(0, sp);
    if (sp != std::string::npos) code.args = inner.substr(sp + 1);
    if (code.name.empty()) return c.Fail("empty response code");
    if (!ParseCodeArgs(&code, limits)) {
      return c.Fail(fmt::format("bad arguments of response code {}", code.name));
    }
    st->code = std::move(code);
    if (c.Peek() == ' ') c.SP();
  }
  st->text = std::string(c.RestOfLine());
  // Whatever follows the first line (a literal a confused server appended)
  // carries nothing a status response needs.
  return true;
}

bool StatusKindFromWord(std::string_view upper, StatusKind* kind) {
  if (upper == "OK") {
    *kind = StatusKind::kOk;
  } else if (upper == "NO") {
    *kind = StatusKind::kNo;
  } else if (upper == "BAD") {
    *kind = StatusKind::kBad;
  } else if (upper == "PREAUTH") {
    *kind = StatusKind::kPreauth;
  } else if (upper == "BYE") {
    *kind = StatusKind::kBye;
  } else {
    return false;
  }
  return true;
}

bool ParseCapabilities(Cursor& c, std::vector<std::string>* out) {
  while (c.Peek() == ' ') {
    c.SP();
    if (c.AtLineEnd()) break;
    std::string cap;
    if (!c.ReadWhile([](char ch) { return ch != ' ' && !IsCtl(ch); }, "capability", &cap)) {
      return false;
    }
    out->push_back(ToUpper(cap));
  }
  return c.ExpectEnd();
}

bool ParseMailbox(Cursor& c, std::string* out) {
  std::string wire;
  if (!c.ReadAString(&wire)) return false;
  *out = DecodeMailboxName(wire);
  return true;
}

// LIST: SP "(" attributes ")" SP delimiter SP mailbox [SP extended-data]
bool ParseList(Cursor& c, ListData* out) {
  if (!c.SP() || !c.ReadFlagList(&out->attributes) || !c.SP()) return false;
  if (c.Peek() == '"') {
    std::string delim;
    if (!c.ReadQuoted(&delim)) return false;
    if (delim.size() != 1) return c.Fail("hierarchy delimiter is not one character");
    out->delimiter = delim[0];
  } else {
    std::string nil;
    if (!c.ReadAtom(&nil)) return false;
    if (!EqualFold(nil, "NIL")) return c.Fail("expected hierarchy delimiter");
  }
  if (!c.SP() || !ParseMailbox(c, &out->mailbox)) return false;
  if (c.Peek() == ' ') {
    c.SP();
    if (!c.AtLineEnd() && !c.SkipValue(0)) return false;
  }
  return c.ExpectEnd();
}

// STATUS: SP mailbox SP "(" [name SP value *(SP name SP value)] ")"
bool ParseStatus(Cursor& c, StatusData* out) {
  if (!c.SP() || !ParseMailbox(c, &out->mailbox) || !c.SP() || !c.Expect('(')) return false;
  while (true) {
    while (c.Peek() == ' ') c.SP();
    if (c.Peek() == ')') {
      c.Expect(')');
      break;
    }
    std::string name;
    if (!c.ReadAtom(&name) || !c.SP()) return false;
    name = ToUpper(name);
    auto read32 = [&](std::optional<std::uint32_t>* field) {
      std::uint32_t v = 0;
      if (!c.ReadNumber32(&v)) return false;
      *field = v;
      return true;
    };
    bool ok;
    if (name == "MESSAGES") {
      ok = read32(&out->messages);
    } else if (name == "UIDNEXT") {
      ok = read32(&out->uid_next);
    } else if (name == "UIDVALIDITY") {
      ok = read32(&out->uid_validity);
    } else if (name == "UNSEEN") {
      ok = read32(&out->unseen);
    } else if (name == "RECENT") {
      ok = read32(&out->recent);
    } else if (name == "HIGHESTMODSEQ") {
      std::uint64_t v = 0;
      ok = c.ReadNumber64(&v);
      if (ok) out->highest_mod_seq = v;
    } else {
      ok = c.SkipValue(0);
    }
    if (!ok) return false;
  }
  return c.ExpectEnd();
}

// FETCH: SP "(" item SP value *(SP item SP value) ")"
bool ParseFetch(Cursor& c, FetchData* out) {
  if (!c.SP() || !c.Expect('(')) return false;
  while (true) {
    while (c.Peek() == ' ') c.SP();
    if (c.Peek() == ')') {
      c.Expect(')');
      break;
    }
    std::string name;
    if (!c.ReadWhile([](char ch) { return IsAtomChar(ch) && ch != '[' && ch != '<'; }, "fetch item",
                     &name)) {
      return false;
    }
    name = ToUpper(name);
    bool has_section = false;
    std::string section;
    std::optional<std::uint32_t> origin;
    if (c.Peek() == '[') {
      if (!c.ReadBracketed(&section)) return false;
      has_section = true;
    }
    if (c.Peek() == '<') {
      std::uint32_t o = 0;
      if (!c.Expect('<') || !c.ReadNumber32(&o) || !c.Expect('>')) return false;
      origin = o;
    }
    if (!c.SP()) return false;
    bool ok;
    if (name == "UID") {
      std::uint32_t uid = 0;
      ok = c.ReadNumber32(&uid);
      if (ok && uid == 0) ok = c.Fail("UID 0");
      out->uid = uid;
    } else if (name == "FLAGS") {
      std::vector<std::string> flags;
      ok = c.ReadFlagList(&flags);
      out->flags = std::move(flags);
    } else if (name == "MODSEQ") {
      std::uint64_t m = 0;
      ok = c.Expect('(') && c.ReadNumber64(&m) && c.Expect(')');
      out->mod_seq = m;
    } else if (name == "RFC822.SIZE") {
      std::uint32_t size = 0;
      ok = c.ReadNumber32(&size);
      out->size = size;
    } else if (((name == "BODY" || name == "BINARY") && has_section) || name == "RFC822" ||
               name == "RFC822.HEADER" || name == "RFC822.TEXT") {
      FetchBody body;
      body.section = has_section ? std::move(section) : name;
      body.origin = origin;
      ok = c.ReadNString(&body.data, &body.nil);
      out->bodies.push_back(std::move(body));
    } else {
      ok = c.SkipValue(0);
    }
    if (!ok) return false;
  }
  return c.ExpectEnd();
}

// VANISHED: SP ["(EARLIER)" SP] uid-set
bool ParseVanished(Cursor& c, VanishedData* out) {
  if (!c.SP()) return false;
  if (c.Peek() == '(') {
    std::vector<std::string> tags;
    if (!c.ReadFlagList(&tags)) return false;
    for (const std::string& t : tags) {
      if (EqualFold(t, "EARLIER")) out->earlier = true;
    }
    if (!c.SP()) return false;
  }
  std::string set;
  if (!c.ReadWhile([](char ch) { return (ch >= '0' && ch <= '9') || ch == ':' || ch == ','; },
                   "UID set", &set)) {
    return false;
  }
  if (!UidSet::Parse(set, &out->uids)) return c.Fail("bad UID set");
  return c.ExpectEnd();
}

bool ParseUntagged(Cursor& c, Response* out, const ParserLimits& limits) {
  if (c.Peek() >= '0' && c.Peek() <= '9') {
    std::uint32_t n = 0;
    std::string word;
    if (!c.ReadNumber32(&n) || !c.SP() || !c.ReadAtom(&word)) return false;
    word = ToUpper(word);
    if (word == "FETCH") {
      FetchData fetch;
      fetch.seq = n;
      if (!ParseFetch(c, &fetch)) return false;
      out->data = std::move(fetch);
      return true;
    }
    NumberData num;
    num.number = n;
    if (word == "EXISTS") {
      num.kind = NumberData::Kind::kExists;
    } else if (word == "RECENT") {
      num.kind = NumberData::Kind::kRecent;
    } else if (word == "EXPUNGE") {
      num.kind = NumberData::Kind::kExpunge;
    } else {
      out->data = OtherData{word};
      return true;
    }
    out->data = num;
    return c.ExpectEnd();
  }
  std::string word;
  if (!c.ReadAtom(&word)) return false;
  word = ToUpper(word);
  StatusKind kind;
  if (StatusKindFromWord(word, &kind)) {
    StatusResponse st;
    st.kind = kind;
    if (!ParseRespText(c, &st, limits)) return false;
    out->status = std::move(st);
    return true;
  }
  if (word == "CAPABILITY") {
    CapabilityData caps;
    if (!ParseCapabilities(c, &caps.capabilities)) return false;
    out->data = std::move(caps);
    return true;
  }
  if (word == "ENABLED") {
    EnabledData enabled;
    if (!ParseCapabilities(c, &enabled.capabilities)) return false;
    out->data = std::move(enabled);
    return true;
  }
  if (word == "LIST" || word == "LSUB") {
    ListData list;
    if (!ParseList(c, &list)) return false;
    out->data = std::move(list);
    return true;
  }
  if (word == "STATUS") {
    StatusData status;
    if (!ParseStatus(c, &status)) return false;
    out->data = std::move(status);
    return true;
  }
  if (word == "FLAGS") {
    FlagsData flags;
    if (!c.SP() || !c.ReadFlagList(&flags.flags) || !c.ExpectEnd()) return false;
    out->data = std::move(flags);
    return true;
  }
  if (word == "VANISHED") {
    VanishedData vanished;
    if (!ParseVanished(c, &vanished)) return false;
    out->data = std::move(vanished);
    return true;
  }
  out->data = OtherData{word};
  return true;
}

}  // namespace

bool ResponseCode::Is(std::string_view upper) const { return EqualFold(name, upper); }

Error ParseResponse(std::string_view framed, const ParserLimits& limits, Response* out) {
  *out = Response();
  Cursor c(framed, limits);
  bool ok;
  if (c.Peek() == '+') {
    c.Expect('+');
    if (c.Peek() == ' ') c.SP();
    out->type = Response::Type::kContinuation;
    out->text = std::string(c.RestOfLine());
    ok = true;
  } else if (c.Peek() == '*') {
    out->type = Response::Type::kUntagged;
    ok = c.Expect('*') && c.SP() && ParseUntagged(c, out, limits);
  } else {
    out->type = Response::Type::kTagged;
    std::string word;
    StatusKind kind;
    ok = c.ReadWhile([](char ch) { return IsAStringChar(ch) && ch != '+'; }, "tag", &out->tag) &&
         c.SP() && c.ReadAtom(&word);
    if (ok && (!StatusKindFromWord(ToUpper(word), &kind) ||
               (kind != StatusKind::kOk && kind != StatusKind::kNo && kind != StatusKind::kBad))) {
      ok = c.Fail("expected OK, NO or BAD");
    }
    if (ok) {
      StatusResponse st;
      st.kind = kind;
      ok = ParseRespText(c, &st, limits);
      out->status = std::move(st);
    }
  }
  if (!ok) return c.err();
  return Error();
}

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
